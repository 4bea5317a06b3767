velreg_add_fuzz_target(client_import SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_import.cc LIBS velreg_formats)
