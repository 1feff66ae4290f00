#pragma once
// Replacing the installed executable: the verified bytes go into a new file
// in the executable's own folder (same mode, flushed to disk), and a rename
// puts it in place. On any failure the old file is untouched and the new one
// is removed.
#include <cstdint>
#include <filesystem>
#include <span>

#include "corvane/base/result.h"

namespace corvane::shellkit {

Status replace_executable(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

// Removes what an install into `target` that was killed left beside it: the
// files of our temporary name that are regular, of this user and locked by no
// install still writing them. Returns how many went.
int remove_interrupted_installs(const std::filesystem::path& target);

}  // namespace corvane::shellkit
