// Placeholder until the GTK dialog lands: no display is ever opened.
#include "crashreporter/Dialog.h"

namespace crashreporter {

DialogResult runDialog(const DialogRequest&) { return DialogResult{}; }

}  // namespace crashreporter
