# Headers, both libraries, a CMake package (find_package(velvo)) and a
# pkg-config file (pkg-config --cflags --libs velvo).
include(CMakePackageConfigHelpers)

install(FILES include/cx.h include/tarn.h include/velvo.h include/velvo_port.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS velvo velvo_shared EXPORT velvoTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT velvoTargets NAMESPACE velvo::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/velvo)

configure_package_config_file(cmake/velvoConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/velvoConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/velvo)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/velvoConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/velvoConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/velvoConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/velvo)

# The pkg-config file finds its prefix relative to itself, so the package
# can be installed into any prefix (cmake --install --prefix DIR).
file(RELATIVE_PATH VELVO_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(cmake/velvo.pc.in ${CMAKE_CURRENT_BINARY_DIR}/velvo.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/velvo.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
