// The debug-log marker file's content, as the logger reads its settings.
#include <string_view>

#include "fuzz/FuzzTarget.h"
#include "logging/CRLogger.h"

ZCR_FUZZ_TARGET(marker_settings) {
  (void)CRLogger::AppendSettingOf(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
