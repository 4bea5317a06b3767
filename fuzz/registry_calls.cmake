# The registry interface driven through a hostkit host.
if(TARGET velreg_hostkit)
  velreg_add_fuzz_target(registry_calls SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry_calls.cc
                         LIBS velreg_host velreg_hostkit velreg_registry velreg_serial velreg_tree)
endif()
