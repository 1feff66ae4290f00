#pragma once
// Text and folder helpers shared by the shell logic.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::app {

bool is_valid_utf8(std::string_view text);
// The length of the valid UTF-8 sequence at `i`, or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);
// Invalid sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// The text with control characters escaped, as log lines have it
// (`log_line`); with `keep_line_feeds`, line feeds pass through. A byte that
// is not part of valid UTF-8 is escaped the same way ("\xff").
std::string escape_controls(std::string_view text, bool keep_line_feeds = false);
// A path as it is shown and logged: a path is bytes, so each byte that is not
// UTF-8 is written as an escape ("\xff"), as controls and invisible format
// characters are (escape_controls). Every place that shows a path uses this.
std::string path_text(const std::filesystem::path& path);

// Creates the folder with all missing parents; a failure is ignored.
void create_folder(const std::filesystem::path& folder);

}  // namespace corvane::app
