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
# The symbolication tool, also on the prefix's command path.
install(PROGRAMS "${ZCR_FRAMEWORK_A}/zcr-symbolicate" DESTINATION "${CMAKE_INSTALL_BINDIR}")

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
    endif()")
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
        DESTINATION "${ZCR_INSTALL_CMAKE_DIR}")

# pkg-config: paths relative to the .pc file's own folder, so the tree can move.
file(RELATIVE_PATH ZCR_PC_PREFIX_FROM_PCDIR "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
string(REGEX REPLACE "/$" "" ZCR_PC_PREFIX_FROM_PCDIR "${ZCR_PC_PREFIX_FROM_PCDIR}")
set(ZCR_PC_FRAMEWORK "\${prefix}/${ZCR_INSTALL_FRAMEWORK_DIR}/ZeltoCrashReporter.framework")
configure_file("${CMAKE_SOURCE_DIR}/cmake/package/zeltocrashreporter.pc.in"
               "${CMAKE_BINARY_DIR}/package/zeltocrashreporter.pc" @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/package/zeltocrashreporter.pc"
        DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
