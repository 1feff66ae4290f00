#pragma once
// Whether the user's login shell resolves a command: `$SHELL -lc "command -v NAME"`
// (SHELL as set, even empty; else /bin/sh) with null input and a 10 s limit.
#include <stop_token>
#include <string>

#include "installers/install_environment.h"

namespace corvane::app::installers {

bool command_on_path(const std::string& name, const InstallEnvironment& env,
                     std::stop_token stop = {});

}  // namespace corvane::app::installers
