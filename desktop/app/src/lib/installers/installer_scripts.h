#pragma once
// The installer scripts the program carries (POSIX sh with curl, sha256sum and
// GNU tar), run as `sh -c SCRIPT NAME CONNECT STALL TOTAL`.
#include <string_view>

namespace corvane::app::installers {

// Fetches install.sh and its published SHA-256 and runs it only on a match.
std::string_view cli_install_script();
// Installs the skill pack into CORVANE_SKILLS_TARGET (CORVANE_SKILLS_FORCE=1 reinstalls).
std::string_view skills_install_script();

}  // namespace corvane::app::installers
