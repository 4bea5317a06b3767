# The Windows registry editor file reader, and its writer on what it read.
velreg_add_fuzz_target(regedit_import SOURCES ${CMAKE_CURRENT_LIST_DIR}/regedit_import.cc LIBS velreg_formats)
