# The consent dialog, a library of its own so its tests drive it without the application. GTK 3
# stays private: callers see only Dialog.h.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET GLOBAL gtk+-3.0)
add_library(zcr_dialog STATIC ${CMAKE_CURRENT_LIST_DIR}/Dialog.cpp)
zcr_include_folder(zcr_dialog crashreporter/Dialog.h)
target_include_directories(zcr_dialog PUBLIC "${ZCR_INCLUDE_FOLDER_zcr_dialog}")
target_compile_options(zcr_dialog PRIVATE ${ZCR_WARNINGS})
target_link_libraries(zcr_dialog PRIVATE PkgConfig::GTK3)
