velreg_add_fuzz_target(serial_load SOURCES ${CMAKE_CURRENT_LIST_DIR}/serial_load.cc
                       LIBS velreg_serial velreg_tree velreg_filters velreg_hostkit)
