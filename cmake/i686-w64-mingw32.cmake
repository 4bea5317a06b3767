# Cross build for 32-bit Windows with Debian's mingw-w64 toolchain: the
# module as the DLL it ships as, and the Windows test host that loads it.
# Programs built here run under Wine (the tests do this by themselves).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(_triple i686-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc)
set(CMAKE_CXX_COMPILER ${_triple}-g++)
set(CMAKE_RC_COMPILER ${_triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs the Windows programs through Wine.
find_program(VELREG_WINE wine)
if(VELREG_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELREG_WINE})
endif()
