#pragma once
// The processes below one process, read from /proc. Whatever their process
// group or session, every descendant has a parent chain that leads back up.
#include <sys/types.h>

#include <optional>
#include <string_view>
#include <vector>

namespace corvane::subreaper {

// The parent pid from the text of /proc/<pid>/stat; the command name in
// parentheses may itself hold spaces and parentheses.
std::optional<pid_t> parent_from_stat(std::string_view stat);

// The process group from the same text.
std::optional<pid_t> group_from_stat(std::string_view stat);

// Every living or not yet reaped descendant of `root`, parents before children.
std::vector<pid_t> descendants_of(pid_t root);

// `root`, its descendants and every member of the process group `root` leads
// (members whose parent has gone are no descendants any more), each once.
std::vector<pid_t> tree_of(pid_t root);

}  // namespace corvane::subreaper
