/*
 * Reads CORVANE_AUTO_UPDATE and treats only its exact disabling values as turning silent updates
 * off.
 */
#include "installers/auto_update.h"

namespace corvane::app::installers {

bool auto_update_disabled(const Environment& env) {
  auto value = env.text("CORVANE_AUTO_UPDATE");
  return value && (*value == "false" || *value == "off" || *value == "0");
}

}  // namespace corvane::app::installers
