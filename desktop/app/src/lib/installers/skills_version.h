#pragma once
// The installed pack's version: <skills_dir>/corvane/.corvane-version, trimmed,
// every leading lower-case "v" removed. Only a regular file of at most 4 KiB in
// valid UTF-8 is read, so a FIFO or a huge file never blocks or floods a caller.
#include <filesystem>
#include <optional>
#include <string>

namespace corvane::app::installers {

std::optional<std::string> read_skills_version(const std::filesystem::path& skills_dir);

}  // namespace corvane::app::installers
