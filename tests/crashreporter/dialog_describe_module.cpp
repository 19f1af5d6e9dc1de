// A GTK module for the end-to-end tests (GTK_MODULES=<path of this module>): the crash
// reporter's consent dialog, as the real program shows it, described in $ZCR_DIALOG_DESCRIBE
// once it is drawn, and again in <that path>.now at each SIGUSR1.
#include <cstdlib>

#include <glib-unix.h>

#include "tests/crashreporter/DialogDescription.h"

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
  const char* path = std::getenv("ZCR_DIALOG_DESCRIBE");
  if (path == nullptr || *path == '\0') return;
  zcrtest::describePath = path;
  g_timeout_add(20, zcrtest::watchForWindow, nullptr);
  g_unix_signal_add(SIGUSR1, zcrtest::describeAgain, nullptr);
}
