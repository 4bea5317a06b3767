# The examination lives in the velreg tool's sources and needs the client.
if(TARGET velreg_client)
  velreg_add_fuzz_target(image_check SOURCES ${CMAKE_CURRENT_LIST_DIR}/image_check.cc
                         ${PROJECT_SOURCE_DIR}/tools/image_check.cc LIBS velreg_client)
endif()
