# velreg apply's edit scripts.
if(TARGET velreg_tool_edits)
  velreg_add_fuzz_target(apply_script SOURCES ${CMAKE_CURRENT_LIST_DIR}/apply_script.cc LIBS velreg_tool_edits)
endif()
