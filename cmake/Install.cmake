# Installation and the package a host project consumes:
#   <prefix>/<libdir>/ZeltoCrashReporter.framework             the bundle, as the build assembles it
#   <prefix>/<libdir>/cmake/ZeltoCrashReporter/                 find_package(ZeltoCrashReporter)
#   <prefix>/share/pkgconfig/zeltocrashreporter.pc             pkg-config (it names no
#                                                               architecture's folder)
# in three components, which the Debian packages follow (cmake/Packaging.cmake): runtime (the
# bundle less its headers, zcr-symbolicate), dev (the bundle's headers, the CMake package, the
# pkg-config file) and debug (the debug files; only when asked for by name).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZCR_INSTALL_FRAMEWORK_DIR "${CMAKE_INSTALL_LIBDIR}")
set(ZCR_INSTALL_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/ZeltoCrashReporter")

# The bundle is copied whole: links (Versions/Current) stay links, programs stay executable. Its
# headers go with the dev component, at their places in the bundle.
# Shared objects are loaded, not run, and are not left executable.
install(DIRECTORY "${ZCR_FRAMEWORK_DIR}" DESTINATION "${ZCR_INSTALL_FRAMEWORK_DIR}"
        USE_SOURCE_PERMISSIONS COMPONENT runtime PATTERN "Headers" EXCLUDE
        REGEX "/(ZeltoCrashReporter|CrashvaultClient)$"
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(zcr_installed_a "${ZCR_INSTALL_FRAMEWORK_DIR}/ZeltoCrashReporter.framework/Versions/A")
install(DIRECTORY "${ZCR_FRAMEWORK_A}/Headers" DESTINATION "${zcr_installed_a}" COMPONENT dev)
install(DIRECTORY "${ZCR_FRAMEWORK_A}/Frameworks/CrashvaultClient.framework/Versions/A/Headers"
        DESTINATION "${zcr_installed_a}/Frameworks/CrashvaultClient.framework/Versions/A"
        COMPONENT dev)
# The symbolication tool, also on the prefix's command path.
install(PROGRAMS "${ZCR_FRAMEWORK_A}/zcr-symbolicate" DESTINATION "${CMAKE_INSTALL_BINDIR}"
        COMPONENT runtime)

# Debug information split as Debian packages split it: the installed programs and shared objects
# are stripped (each keeps a .gnu_debuglink), and the separate component "debug"
# (cmake --install <build> --component debug) installs their debug files by build id under
# <prefix>/<libdir>/debug/.build-id/, where libdwfl, gdb and zcr-symbolicate look for them.
option(ZCR_STRIP_INSTALL "Strip the installed framework; its debug files form the component debug" ON)
set(ZCR_INSTALL_DEBUG_DIR "${CMAKE_INSTALL_LIBDIR}/debug")
if(ZCR_STRIP_INSTALL)
  set(zcr_split_tools "-DZCR_OBJCOPY=${CMAKE_OBJCOPY}" "-DZCR_READELF=${CMAKE_READELF}")
  install(CODE "
    set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    execute_process(COMMAND \"${CMAKE_COMMAND}\" -DZCR_SPLIT_MODE=strip
      \"-DZCR_SPLIT_ROOTS=\${root}/${ZCR_INSTALL_FRAMEWORK_DIR}/ZeltoCrashReporter.framework;\${root}/${CMAKE_INSTALL_BINDIR}/zcr-symbolicate\"
      ${zcr_split_tools} -P \"${CMAKE_SOURCE_DIR}/cmake/DebugSplit.cmake\" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR \"stripping the installed framework failed\")
    endif()"
    COMPONENT runtime)
  install(CODE "
    set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    execute_process(COMMAND \"${CMAKE_COMMAND}\" -DZCR_SPLIT_MODE=debug
      \"-DZCR_SPLIT_ROOTS=${ZCR_FRAMEWORK_DIR}\"
      \"-DZCR_SPLIT_DEBUG_DIR=\${root}/${ZCR_INSTALL_DEBUG_DIR}\"
      ${zcr_split_tools} -P \"${CMAKE_SOURCE_DIR}/cmake/DebugSplit.cmake\" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR \"writing the framework's debug files failed\")
    endif()"
    COMPONENT debug EXCLUDE_FROM_ALL)
endif()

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
        DESTINATION "${ZCR_INSTALL_CMAKE_DIR}" COMPONENT dev)

# pkg-config: paths relative to the .pc file's own folder, so the tree can move.
set(ZCR_INSTALL_PC_DIR "${CMAKE_INSTALL_DATADIR}/pkgconfig")
file(RELATIVE_PATH ZCR_PC_PREFIX_FROM_PCDIR "/root/${ZCR_INSTALL_PC_DIR}" "/root")
string(REGEX REPLACE "/$" "" ZCR_PC_PREFIX_FROM_PCDIR "${ZCR_PC_PREFIX_FROM_PCDIR}")
set(ZCR_PC_FRAMEWORK "\${prefix}/${ZCR_INSTALL_FRAMEWORK_DIR}/ZeltoCrashReporter.framework")
configure_file("${CMAKE_SOURCE_DIR}/cmake/package/zeltocrashreporter.pc.in"
               "${CMAKE_BINARY_DIR}/package/zeltocrashreporter.pc" @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/package/zeltocrashreporter.pc"
        DESTINATION "${ZCR_INSTALL_PC_DIR}" COMPONENT dev)
