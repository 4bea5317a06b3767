# Install rules and the package files another project finds velreg by:
#   find_package(velreg) -> target velreg::client (C++20 passed on)
#   pkg-config velreg    -> the same headers and libraries
# The client is a static library over the module's own static libraries;
# all of them are installed and exported, named velreg::<part>.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(_velreg_libs velreg_client velreg_formats velreg_hostkit velreg_host velreg_registry velreg_serial
    velreg_filters velreg_tree velreg_module_state velreg_base)
foreach(lib IN LISTS _velreg_libs)
  string(REGEX REPLACE "^velreg_" "" _part ${lib})
  set_target_properties(${lib} PROPERTIES EXPORT_NAME ${_part})
endforeach()

install(TARGETS ${_velreg_libs} EXPORT velregTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The public headers: installed, and the input of the API reference
# (cmake/api-docs.cmake), so a header added here is documented there too.
set(VELREG_PUBLIC_HEADERS ${PROJECT_SOURCE_DIR}/client/velreg.h ${PROJECT_SOURCE_DIR}/client/formats.h
    ${PROJECT_SOURCE_DIR}/client/value.h)
install(FILES ${VELREG_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velreg)

set(_velreg_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/velreg)
install(EXPORT velregTargets NAMESPACE velreg:: DESTINATION ${_velreg_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/velregConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/velregConfig.cmake INSTALL_DESTINATION ${_velreg_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/velregConfigVersion.cmake COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/velregConfig.cmake ${PROJECT_BINARY_DIR}/velregConfigVersion.cmake
        DESTINATION ${_velreg_cmake_dir})

# Static libraries in link order: each before the ones it uses.
set(VELREG_PC_LIBS "")
foreach(lib IN LISTS _velreg_libs)
  string(APPEND VELREG_PC_LIBS " -l${lib}")
endforeach()
# Libraries of the system the static libraries need: threads for hostkit's
# save workers, libcurl for the etcd store where it was built.
set(VELREG_PC_EXTRA_LIBS "")
if(NOT WIN32)
  string(APPEND VELREG_PC_EXTRA_LIBS " -pthread")   # hostkit's save workers
endif()
if(VELREG_HAVE_ETCD)
  string(APPEND VELREG_PC_EXTRA_LIBS " -lcurl")
endif()
# The prefix is found from the file's own place, so `cmake --install
# --prefix` elsewhere than configured still gives a correct file.
file(RELATIVE_PATH VELREG_PC_UP /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
configure_file(${PROJECT_SOURCE_DIR}/packaging/velreg.pc.in ${PROJECT_BINARY_DIR}/velreg.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/velreg.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(TARGET velreg)
  install(TARGETS velreg RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/docs/velreg.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/velreg.bash-completion
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME velreg)
endif()
