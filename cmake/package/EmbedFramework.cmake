# zelto_crash_reporter_embed(<target> <App.app folder>): the host program as an application bundle
# that carries the framework, as a shipping application does.
function(zelto_crash_reporter_embed target app)
  set(rpath "\$ORIGIN/../Frameworks/ZeltoCrashReporter.framework/Versions/A")
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "${app}/Contents/MacOS"
    BUILD_RPATH "${rpath}" INSTALL_RPATH "${rpath}")
  target_link_libraries(${target} PRIVATE ZeltoCrashReporter::ZeltoCrashReporter)
  # file(COPY) keeps the bundle's links as links.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${app}/Contents/Frameworks/ZeltoCrashReporter.framework"
    COMMAND "${CMAKE_COMMAND}" -DSOURCE=${ZeltoCrashReporter_FRAMEWORK}
            -DDESTINATION=${app}/Contents/Frameworks
            -P "${_ZCR_EMBED_COPY_SCRIPT}"
    VERBATIM)
endfunction()

set(_ZCR_EMBED_COPY_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/EmbedFramework.cmake")
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED SOURCE AND DEFINED DESTINATION)
  file(MAKE_DIRECTORY "${DESTINATION}")
  file(COPY "${SOURCE}" DESTINATION "${DESTINATION}" USE_SOURCE_PERMISSIONS)
endif()
