# The Debian packages, made by CPack from the install components (cmake/Install.cmake); see
# scripts/package.sh:
#   zeltocrashreporter          runtime: the framework bundle (its programs included) under
#                               /usr/lib, zcr-symbolicate in /usr/bin
#   zeltocrashreporter-dev      dev: the bundle's headers, the CMake package, the pkg-config file
#   zeltocrashreporter-dbgsym   debug: the debug files under /usr/lib/debug/.build-id/
# The library loads libsystemd, and libdw for the address symbolizer, when it first needs them,
# which dpkg-shlibdeps cannot see in its ELF files, so they are named by hand.
set(ZCR_DEB_NAME zeltocrashreporter)
set(ZCR_DEB_MAINTAINER "Zelto Crash Reporter team <crashreporter@zelto.com>")

# Each package's copyright and changelog, and the tool's manual page (gzip -9n: the same bytes at
# every build).
set(zcr_doc "${CMAKE_BINARY_DIR}/package/debian")
configure_file("${CMAKE_SOURCE_DIR}/cmake/package/debian/changelog.in" "${zcr_doc}/changelog"
               @ONLY)
execute_process(COMMAND gzip -9nc INPUT_FILE "${zcr_doc}/changelog"
                OUTPUT_FILE "${zcr_doc}/changelog.gz" RESULT_VARIABLE zcr_gzip)
if(NOT zcr_gzip EQUAL 0)
  message(FATAL_ERROR "gzip of the package changelog failed")
endif()
execute_process(COMMAND gzip -9nc INPUT_FILE "${CMAKE_SOURCE_DIR}/cmake/package/debian/zcr-symbolicate.1"
                OUTPUT_FILE "${zcr_doc}/zcr-symbolicate.1.gz" RESULT_VARIABLE zcr_gzip)
if(NOT zcr_gzip EQUAL 0)
  message(FATAL_ERROR "gzip of the manual page failed")
endif()
install(FILES "${zcr_doc}/zcr-symbolicate.1.gz" DESTINATION "share/man/man1"
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        COMPONENT runtime EXCLUDE_FROM_ALL)
foreach(component runtime dev debug)
  if(component STREQUAL "runtime")
    set(name ${ZCR_DEB_NAME})
  elseif(component STREQUAL "dev")
    set(name ${ZCR_DEB_NAME}-dev)
  else()
    set(name ${ZCR_DEB_NAME}-dbgsym)
  endif()
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${name})
  # Only the packages carry them; a plain cmake --install does not.
  install(FILES "${CMAKE_SOURCE_DIR}/cmake/package/debian/copyright" "${zcr_doc}/changelog.gz"
          DESTINATION "share/doc/${name}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${ZCR_DEB_NAME})
set(CPACK_PACKAGE_VENDOR "Zelto")
set(CPACK_PACKAGE_CONTACT "${ZCR_DEB_MAINTAINER}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/packages")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev debug)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZCR_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://crashreporter.zelto.com")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libsystemd0, libdw1")
# The process sampler runs eu-stack; a Sentry or collector upload needs nothing more.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "elfutils")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "crash-reporter client library for desktop applications
The framework bundle ZeltoCrashReporter.framework that an application
embeds: the library, its crash-handler daemon, the crash reporter with its
consent dialog, Logvane and CrashHandler, which capture and send
termination and fault reports, and zcr-symbolicate, which names a report's
frames from debug files.")

set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${ZCR_DEB_NAME} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_COMPONENT_DEV_DESCRIPTION "crash-reporter client library (development files)
The public headers of ZeltoCrashReporter.framework, its CMake package
(find_package(ZeltoCrashReporter), zelto_crash_reporter_embed) and its
pkg-config file.")

set(CPACK_DEBIAN_DEBUG_PACKAGE_SECTION debug)
set(CPACK_DEBIAN_DEBUG_PACKAGE_DEPENDS "${ZCR_DEB_NAME} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEBUG_PACKAGE_SHLIBDEPS OFF)
set(CPACK_COMPONENT_DEBUG_DESCRIPTION "debug symbols for zeltocrashreporter
The debug files of the framework's programs and shared objects, by build
id, for gdb, libdwfl and zcr-symbolicate.")

include(CPack)
