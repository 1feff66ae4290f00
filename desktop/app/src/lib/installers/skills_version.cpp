/*
 * Reads the pack's version marker through a raw descriptor, accepting only a small regular file in
 * valid UTF-8. It then strips white space and every leading 'v'. Any failure, or an empty result,
 * gives nothing.
 */
#include "installers/skills_version.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "corvane/base/unique_fd.h"
#include "installers/installer_output.h"
#include "text.h"

namespace corvane::app::installers {

std::optional<std::string> read_skills_version(const std::filesystem::path& skills_dir) {
  constexpr off_t size_limit = 4096;
  auto marker = skills_dir / "corvane" / ".corvane-version";
  // Non-blocking, so opening a FIFO returns at once; fstat then refuses it.
  corvane::UniqueFd fd(::open(marker.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  struct stat st {};
  bool readable = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= size_limit;
  if (readable) {
    // One byte over the limit, so a file that grew past 4096 bytes after fstat shows up as an
    // over-long read and is refused.
    char buffer[size_limit + 1];
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    readable = n >= 0 && n <= size_limit;
    if (readable) text.assign(buffer, static_cast<std::size_t>(n));
  }
  if (!readable || !is_valid_utf8(text)) return std::nullopt;
  std::string_view version = trim_space(text);
  while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  if (version.empty()) return std::nullopt;
  return std::string(version);
}

}  // namespace corvane::app::installers
