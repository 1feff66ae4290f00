#pragma once
// Reading an installer's output: the combined text, its lines, the summary
// shown in messages and the installed-path marker line.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/shellkit/bounded_run.h"

namespace corvane::app::installers {

// Standard error, one line feed, standard output; each decoded as UTF-8 with
// invalid sequences replaced.
std::string combined_output(std::string_view out, std::string_view err);

// Lines split at line feeds; a carriage return before a line feed is part of
// the line ending; a final line feed starts no further line.
std::vector<std::string_view> output_lines(std::string_view text);

// The last error line (when there is one), a blank line, then the last six
// non-blank lines; "(installer produced no output)" when nothing is left.
std::string summarize_installer_output(std::string_view text);

inline constexpr std::string_view installed_marker = "corvane-install: installed: ";

// The trimmed rest of the first line holding the marker; nothing when that rest
// is empty or no line holds it.
std::optional<std::string> installed_path_in_output(std::string_view text);

// The installed path from the first marker line a run saw (standard error
// first, as in the combined output), wherever in the output it came.
std::optional<std::string> installed_path_in_run(const shellkit::BoundedRun& run);

// The combined output of a run; one ended at its time limit gets `timed_out`
// after its standard error.
std::string run_output(const shellkit::BoundedRun& run, std::string_view timed_out = {});

// White space (space, tab, line feed, carriage return, vertical tab, form feed).
std::string_view trim_space(std::string_view text);

}  // namespace corvane::app::installers
