#pragma once
// The switch CORVANE_AUTO_UPDATE: silent updates are off only for exactly
// "false", "off" or "0" (no trimming, no case folding).
#include "environment.h"

namespace corvane::app::installers {

bool auto_update_disabled(const Environment& env);

}  // namespace corvane::app::installers
