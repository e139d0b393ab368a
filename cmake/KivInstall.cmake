# Install rules: both libraries, their headers, a CMake package with namespaced targets
# (kiv::kiv, kivUtil::kivUtil) and a version file, and pkg-config files.
include(CMakePackageConfigHelpers)

# Installed binaries find their libraries relative to themselves, so any prefix works without
# the dynamic linker being told about it: libraries look beside themselves, programs in
# ../<libdir>.
set_target_properties(kiv kivUtil PROPERTIES INSTALL_RPATH "$ORIGIN")

foreach(lib kiv kivUtil)
  install(TARGETS ${lib} EXPORT ${lib}Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endforeach()

install(DIRECTORY ${PROJECT_SOURCE_DIR}/core/include/kiv ${PROJECT_SOURCE_DIR}/core/include/Ravel
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_BINARY_DIR}/core/include/kiv/VersionConfig
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kiv)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kivUtil
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(KIV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kivUtil)
install(EXPORT kivTargets FILE kivTargets.cmake NAMESPACE kiv:: DESTINATION ${KIV_CMAKE_DIR})
install(EXPORT kivUtilTargets FILE kivUtilTargets.cmake NAMESPACE kivUtil:: DESTINATION ${KIV_CMAKE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kivUtilConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kivUtilConfig.cmake
  INSTALL_DESTINATION ${KIV_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kivUtilConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/kivUtilConfig.cmake
  ${PROJECT_BINARY_DIR}/kivUtilConfigVersion.cmake
  DESTINATION ${KIV_CMAKE_DIR})

# The pkg-config files locate the prefix from their own folder (<prefix>/<libdir>/pkgconfig),
# so a tree installed or moved anywhere still resolves.
file(RELATIVE_PATH KIV_PC_PREFIX_FROM_PCFILEDIR
  /kiv-prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /kiv-prefix)
string(REGEX REPLACE "/$" "" KIV_PC_PREFIX_FROM_PCFILEDIR "${KIV_PC_PREFIX_FROM_PCFILEDIR}")
foreach(pc kiv kivUtil)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
