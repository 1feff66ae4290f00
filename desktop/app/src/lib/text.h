#pragma once
// Text and folder helpers shared by the shell logic.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::app {

bool is_valid_utf8(std::string_view text);
// Invalid sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// The text form of a path, for log lines and the settings file only.
std::string path_text(const std::filesystem::path& path);

// Creates the folder with all missing parents; a failure is ignored.
void create_folder(const std::filesystem::path& folder);

}  // namespace corvane::app
