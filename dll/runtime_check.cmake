# Checks on a Linux build that the module libraries need nothing the
# Windows DLL lacks, so such a change fails here and not only in the cross
# build: velreg.dll links no C runtime. A module library may refer, outside
# itself, only to the routines dll/freestanding.cc defines and to libgcc's
# helpers (64-bit arithmetic, bit counts, the CPU feature probe), and may
# hold no constructors, destructors or thread-local data.
#   cmake -DNM=nm -DOBJDUMP=objdump -DFREESTANDING=dll/freestanding.cc
#         -DLIBS="a.a;b.a" -P runtime_check.cmake
cmake_minimum_required(VERSION 3.25)
file(STRINGS "${FREESTANDING}" defs REGEX "^[a-z_0-9]+\\*? [a-z_0-9]+\\(")
set(allowed _GLOBAL_OFFSET_TABLE_ __cpu_model __cpu_indicator_init)
foreach(line IN LISTS defs)
  string(REGEX REPLACE "^[a-z_0-9]+\\*? ([a-z_0-9]+)\\(.*" "\\1" name "${line}")
  list(APPEND allowed ${name})
endforeach()

execute_process(COMMAND ${NM} -P ${LIBS} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBS}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(defined "")
set(undefined "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+) ([A-Za-z])")
    if(CMAKE_MATCH_2 STREQUAL "U")
      list(APPEND undefined ${CMAKE_MATCH_1})
    else()
      list(APPEND defined ${CMAKE_MATCH_1})
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES undefined)
set(bad "")
foreach(sym IN LISTS undefined)
  if(sym IN_LIST defined OR sym IN_LIST allowed OR sym MATCHES "^__[a-z]+[sdt]i[0-9]$")
    continue()
  endif()
  list(APPEND bad ${sym})
endforeach()

execute_process(COMMAND ${OBJDUMP} -h ${LIBS} OUTPUT_VARIABLE sections)
string(REGEX MATCHALL "\\.(init_array|fini_array|ctors|dtors|tbss|tdata)[^ \n]*" init "${sections}")
list(REMOVE_DUPLICATES init)

if(bad OR init)
  message(FATAL_ERROR
    "the module needs what velreg.dll does not have (it links no C runtime):\n"
    "  symbols from outside: ${bad}\n"
    "  constructor or thread-local sections: ${init}\n"
    "Add a routine to dll/freestanding.cc, or avoid static constructors and thread_local.")
endif()
list(LENGTH undefined n)
message(STATUS "module libraries: ${n} outside symbols, all provided")
