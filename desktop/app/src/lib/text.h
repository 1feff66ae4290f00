#pragma once
// Environment and text helpers shared by the shell logic.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::app {

bool is_valid_utf8(std::string_view text);
// Invalid sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes);
std::string path_text(const std::filesystem::path& path);

// The variable's value when it is set to non-empty, valid Unicode text.
std::optional<std::string> env_text(const char* name);
// The raw value when the variable is set at all, even empty.
std::optional<std::string> env_raw(const char* name);

// Creates the folder with all missing parents; a failure is ignored.
void create_folder(const std::filesystem::path& folder);

}  // namespace corvane::app
