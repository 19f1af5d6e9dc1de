# Assembles ZeltoCrashReporter.framework in the build folder:
#   Versions/Current -> A, Versions/A/{ZeltoCrashReporter, Headers/, Resources/Info.plist,
#   Zelto Crash Handler.app, Zelto Crash Reporter.app, Logvane.app, CrashHandler,
#   Frameworks/CrashvaultClient.framework}

configure_file(${CMAKE_SOURCE_DIR}/ZeltoCrashReporterFramework/Info.plist.in
               ${ZCR_FRAMEWORK_A}/Resources/Info.plist @ONLY)
foreach(name ZeltoCrashReporter.h ZeltoCrashReporterTools.h)
  configure_file(${CMAKE_SOURCE_DIR}/ZeltoCrashReporterFramework/Headers/${name}
                 ${ZCR_FRAMEWORK_A}/Headers/${name} COPYONLY)
endforeach()
file(MAKE_DIRECTORY ${ZCR_FRAMEWORK_DIR}/Versions)
file(CREATE_LINK A ${ZCR_FRAMEWORK_DIR}/Versions/Current SYMBOLIC)

# zcr_add_app(<target> <bundle name> <Info.plist template> <sources...>): an application bundle
# <bundle name>.app inside Versions/A whose executable carries the bundle's name.
function(zcr_add_app target bundle plist)
  add_executable(${target} ${ARGN})
  set(app "${ZCR_FRAMEWORK_A}/${bundle}.app")
  set_target_properties(${target} PROPERTIES OUTPUT_NAME "${bundle}"
                        RUNTIME_OUTPUT_DIRECTORY "${app}/Contents/MacOS")
  target_compile_options(${target} PRIVATE ${ZCR_WARNINGS})
  set(BUNDLE_EXECUTABLE "${bundle}")
  configure_file(${plist} "${app}/Contents/Info.plist" @ONLY)
endfunction()

# zcr_host_rpath(<target>): a host executable that finds the framework the way an application
# that embeds it does, in <App>.app/Contents/Frameworks.
function(zcr_host_rpath target)
  set_target_properties(${target} PROPERTIES
    BUILD_RPATH "\$ORIGIN/../Frameworks/ZeltoCrashReporter.framework/Versions/A"
    INSTALL_RPATH "\$ORIGIN/../Frameworks/ZeltoCrashReporter.framework/Versions/A")
  target_link_libraries(${target} PRIVATE ZeltoCrashReporter)
  # A host needs every piece of the bundle, not only the shared object.
  add_dependencies(${target} zcr_daemon zcr_crashreporter zcr_logvane zcr_crashvault zcr_crashhandler)
endfunction()
