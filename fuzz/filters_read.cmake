velreg_add_fuzz_target(filters_read SOURCES ${CMAKE_CURRENT_LIST_DIR}/filters_read.cc LIBS velreg_filters)
velreg_add_fuzz_target(filters_roundtrip SOURCES ${CMAKE_CURRENT_LIST_DIR}/filters_roundtrip.cc LIBS velreg_filters)
