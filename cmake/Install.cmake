# Installation and the package a host project consumes:
#   <prefix>/<libdir>/ZeltoCrashReporter.framework             the bundle, as the build assembles it
#   <prefix>/<libdir>/cmake/ZeltoCrashReporter/                 find_package(ZeltoCrashReporter)
#   <prefix>/<libdir>/pkgconfig/zeltocrashreporter.pc           pkg-config
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZCR_INSTALL_FRAMEWORK_DIR "${CMAKE_INSTALL_LIBDIR}")
set(ZCR_INSTALL_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/ZeltoCrashReporter")

# The bundle is copied whole: links (Versions/Current) stay links, programs stay executable.
install(DIRECTORY "${ZCR_FRAMEWORK_DIR}" DESTINATION "${ZCR_INSTALL_FRAMEWORK_DIR}"
        USE_SOURCE_PERMISSIONS)

configure_package_config_file(
  "${CMAKE_SOURCE_DIR}/cmake/package/ZeltoCrashReporterConfig.cmake.in"
  "${CMAKE_BINARY_DIR}/package/ZeltoCrashReporterConfig.cmake"
  INSTALL_DESTINATION "${ZCR_INSTALL_CMAKE_DIR}"
  PATH_VARS ZCR_INSTALL_FRAMEWORK_DIR)
write_basic_package_version_file(
  "${CMAKE_BINARY_DIR}/package/ZeltoCrashReporterConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)
install(FILES "${CMAKE_BINARY_DIR}/package/ZeltoCrashReporterConfig.cmake"
              "${CMAKE_BINARY_DIR}/package/ZeltoCrashReporterConfigVersion.cmake"
              "${CMAKE_SOURCE_DIR}/cmake/package/EmbedFramework.cmake"
        DESTINATION "${ZCR_INSTALL_CMAKE_DIR}")

# pkg-config: paths relative to the .pc file's own folder, so the tree can move.
file(RELATIVE_PATH ZCR_PC_PREFIX_FROM_PCDIR "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
string(REGEX REPLACE "/$" "" ZCR_PC_PREFIX_FROM_PCDIR "${ZCR_PC_PREFIX_FROM_PCDIR}")
set(ZCR_PC_FRAMEWORK "\${prefix}/${ZCR_INSTALL_FRAMEWORK_DIR}/ZeltoCrashReporter.framework")
configure_file("${CMAKE_SOURCE_DIR}/cmake/package/zeltocrashreporter.pc.in"
               "${CMAKE_BINARY_DIR}/package/zeltocrashreporter.pc" @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/package/zeltocrashreporter.pc"
        DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
