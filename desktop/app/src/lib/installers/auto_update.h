#pragma once
// The switch CORVANE_AUTO_UPDATE: silent updates are off only for exactly
// "false", "off" or "0" (no trimming, no case folding).
#include "installers/install_environment.h"

namespace corvane::app::installers {

bool auto_update_disabled(const InstallEnvironment& env);

}  // namespace corvane::app::installers
