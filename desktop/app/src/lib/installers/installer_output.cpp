/*
 * Turns raw installer output into text for the user. The text is made lossy UTF-8, split into
 * lines, shortened to a summary, and searched for the installed-path marker. run_output builds the
 * combined text, appending the timed-out line when the run hit its limit. installed_path_in_run
 * reads the watched line that the run captured.
 */
#include "installers/installer_output.h"

#include <algorithm>

#include "text.h"

namespace corvane::app::installers {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool is_blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), is_space);
}

std::string join(const std::vector<std::string_view>& lines, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

// Standard error comes first, so error lines appear before ordinary progress output.
std::string combined_output(std::string_view out, std::string_view err) {
  return lossy_utf8(err) + "\n" + lossy_utf8(out);
}

// A trailing newline adds no empty last line, and each "\r" before "\n" is dropped: "a\r\nb\n"
// gives "a" and "b".
std::vector<std::string_view> output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    auto line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string summarize_installer_output(std::string_view text) {
  std::vector<std::string_view> kept;
  for (auto line : output_lines(text)) {
    if (!is_blank(line)) kept.push_back(line);
  }
  if (kept.empty()) return "(installer produced no output)";
  std::string tail = join(kept, kept.size() > 6 ? kept.size() - 6 : 0);
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (it->find("error:") != std::string_view::npos) return std::string(*it) + "\n\n" + tail;
  }
  return tail;
}

std::optional<std::string> installed_path_in_run(const shellkit::BoundedRun& run) {
  // A line watched on standard error wins over one on standard output.
  const auto& line = run.err_watched ? run.err_watched : run.out_watched;
  if (!line) return std::nullopt;
  return installed_path_in_output(lossy_utf8(*line));
}

std::string run_output(const shellkit::BoundedRun& run, std::string_view timed_out) {
  if (!run.timed_out || timed_out.empty()) return combined_output(run.out, run.err);
  std::string err = run.err;
  // A newline is added first, so the timed-out line starts on its own line.
  if (!err.empty() && err.back() != '\n') err += '\n';
  err += timed_out;
  return combined_output(run.out, err);
}

std::string_view trim_space(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Only the first line with the marker counts. If nothing follows the marker there, the result is
// nothing, even when a later line has a path.
std::optional<std::string> installed_path_in_output(std::string_view text) {
  for (auto line : output_lines(text)) {
    auto at = line.find(installed_marker);
    if (at == std::string_view::npos) continue;
    auto rest = trim_space(line.substr(at + installed_marker.size()));
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
  }
  return std::nullopt;
}

}  // namespace corvane::app::installers
