# The consent dialog, a library of its own so its tests drive it without the application. GTK 3
# stays private: callers see only Dialog.h.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET GLOBAL gtk+-3.0)
add_library(zcr_dialog STATIC ${CMAKE_CURRENT_LIST_DIR}/Dialog.cpp)
zcr_include_folder(zcr_dialog crashreporter/Dialog.h)
target_include_directories(zcr_dialog PUBLIC "${ZCR_INCLUDE_FOLDER_zcr_dialog}")
target_compile_options(zcr_dialog PRIVATE ${ZCR_WARNINGS})
target_link_libraries(zcr_dialog PRIVATE PkgConfig::GTK3 zcr_platform)

# What the dialog shows of a queue entry, from the submission that will be sent.
add_library(zcr_dialog_content STATIC ${CMAKE_CURRENT_LIST_DIR}/DialogContent.cpp)
zcr_include_folder(zcr_dialog_content crashreporter/DialogContent.h)
target_include_directories(zcr_dialog_content PUBLIC "${ZCR_INCLUDE_FOLDER_zcr_dialog_content}")
target_compile_options(zcr_dialog_content PRIVATE ${ZCR_WARNINGS})
target_link_libraries(zcr_dialog_content PUBLIC zcr_dialog zcr_delivery PRIVATE zcr_platform)

# The dialog's catalogues, compiled into the crash reporter's bundle, where the dialog looks:
# Zelto Crash Reporter.app/Contents/Resources/locale/<language>/LC_MESSAGES/<domain>.mo.
find_program(ZCR_MSGFMT msgfmt REQUIRED)
set(ZCR_DIALOG_LANGUAGES de es fr ja)
set(ZCR_DIALOG_LOCALE "${ZCR_FRAMEWORK_A}/Zelto Crash Reporter.app/Contents/Resources/locale")
set(catalogues)
foreach(language ${ZCR_DIALOG_LANGUAGES})
  set(po "${CMAKE_CURRENT_LIST_DIR}/po/${language}.po")
  set(mo "${ZCR_DIALOG_LOCALE}/${language}/LC_MESSAGES/zelto-crash-reporter.mo")
  # A translation whose format directives differ from the original's fails the build.
  add_custom_command(OUTPUT "${mo}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${ZCR_DIALOG_LOCALE}/${language}/LC_MESSAGES"
    COMMAND ${ZCR_MSGFMT} --check-format --check-domain -o "${mo}" "${po}"
    DEPENDS "${po}" VERBATIM)
  list(APPEND catalogues "${mo}")
endforeach()
add_custom_target(zcr_dialog_catalogues ALL DEPENDS ${catalogues})
