# Writes the resource script that carries the module's metadata block as
# RCDATA 1. IN holds the bytes of the compiled kModuleMetadata array (its
# section may be padded beyond the block); SIZE bytes of it are used.
#   cmake -DIN=metadata.bin -DOUT=metadata.rc -DSIZE=183 -P metadata_rc.cmake
if(NOT SIZE MATCHES "^[0-9]+$")
  message(FATAL_ERROR "metadata block size '${SIZE}' is not a number")
endif()
file(SIZE "${IN}" have)
if(have LESS SIZE)
  message(FATAL_ERROR "${IN}: ${have} bytes, the metadata block needs ${SIZE}")
endif()
file(READ "${IN}" hex LIMIT ${SIZE} HEX)
set(escaped "")
string(LENGTH "${hex}" len)
math(EXPR last "${len} - 2")
foreach(i RANGE 0 ${last} 2)
  string(SUBSTRING "${hex}" ${i} 2 byte)
  math(EXPR value "0x${byte}")
  # Octal escapes: the resource compiler reads them in any context.
  math(EXPR d0 "${value} / 64")
  math(EXPR d1 "(${value} / 8) % 8")
  math(EXPR d2 "${value} % 8")
  string(APPEND escaped "\\${d0}${d1}${d2}")
endforeach()
file(WRITE "${OUT}.tmp"
  "// Generated from kModuleMetadata; do not edit.\n"
  "1 RCDATA\n{\n  \"${escaped}\"\n}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
