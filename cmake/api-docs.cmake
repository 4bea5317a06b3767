# The API reference: doxygen over the public headers (VELREG_PUBLIC_HEADERS,
# from install.cmake) into <build>/api/html, by the target api-docs. The test
# docs.api_reference runs the same configuration into a folder of its own
# and fails on any warning, so an undocumented declaration or a broken
# reference in a header fails the suite.
find_program(VELREG_DOXYGEN doxygen)

set(VELREG_API_OUTPUT ${PROJECT_BINARY_DIR}/api)
set(_velreg_api_inputs ${VELREG_PUBLIC_HEADERS} ${PROJECT_SOURCE_DIR}/docs/api-mainpage.dox)
list(JOIN _velreg_api_inputs " " VELREG_API_INPUT)
configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${PROJECT_BINARY_DIR}/Doxyfile @ONLY)

if(VELREG_DOXYGEN)
  add_custom_command(OUTPUT ${VELREG_API_OUTPUT}/html/index.html
                     COMMAND ${VELREG_DOXYGEN} ${PROJECT_BINARY_DIR}/Doxyfile
                     DEPENDS ${_velreg_api_inputs} ${PROJECT_BINARY_DIR}/Doxyfile
                     COMMENT "API reference in ${VELREG_API_OUTPUT}/html"
                     VERBATIM)
  add_custom_target(api-docs DEPENDS ${VELREG_API_OUTPUT}/html/index.html)
else()
  message(STATUS "velreg: no API reference target (needs doxygen; scripts/setup.sh installs it)")
endif()

if(VELREG_BUILD_TESTS)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  # Without doxygen the test reports itself skipped rather than passed.
  add_test(NAME docs.api_reference
           COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/docs/api_reference.py
                   "${VELREG_DOXYGEN}" ${PROJECT_BINARY_DIR}/Doxyfile ${PROJECT_BINARY_DIR}/api-test)
  set_tests_properties(docs.api_reference PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
