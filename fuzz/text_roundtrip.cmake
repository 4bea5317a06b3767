# Every text form carries a generated key tree there and back.
velreg_add_fuzz_target(text_roundtrip SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_roundtrip.cc LIBS velreg_formats)
