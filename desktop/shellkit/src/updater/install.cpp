/*
 * Replaces an executable in place from bytes held in memory, and clears away leftovers of installs
 * that died part way. replace_executable writes a uniquely named, locked temporary beside the
 * target, copies the target's mode, flushes the file and renames it over the target. The target
 * name thus points at either the old file or the complete new one. PendingFile deletes the
 * temporary on any early return. remove_interrupted_installs finds those temporaries by name and
 * deletes only the ones no running install holds locked.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <string_view>

#include "corvane/base/errno_text.h"
#include "corvane/base/unique_fd.h"
#include "corvane/shellkit/updater_install.h"

namespace corvane::shellkit {
namespace {

// "<step> <path>: <errno's text>".
Error io_error(const char* step, const std::filesystem::path& path) {
  // errno is saved first, since building the message may change it.
  const int err = errno;
  return Error{std::string(step) + " " + path.string() + ": " + errno_text(err)};
}

// Removes the half-written file unless kept; the descriptor closes with it.
class PendingFile {
 public:
  PendingFile(UniqueFd fd, std::filesystem::path path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  // After close() the descriptor is already released, so reset does nothing here. unlink runs on
  // every path that did not reach keep().
  ~PendingFile() {
    fd_.reset();
    if (!kept_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_.get(); }
  // A close that fails may have lost written data, so it is reported.
  Status close() {
    if (::close(fd_.release()) != 0) return io_error("cannot close", path_);
    return {};
  }
  void keep() { kept_ = true; }

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
  bool kept_ = false;
};

constexpr std::size_t kSuffixLength = 10;
constexpr const char* kSuffixCharacters = "0123456789abcdefghijklmnopqrstuvwxyz";

// For example, target /opt/app/tool gives ".tool.update-", followed by ten characters from
// kSuffixCharacters.
std::string temporary_prefix(const std::filesystem::path& target) {
  return "." + target.filename().string() + ".update-";
}

std::string random_suffix() {
  std::random_device device;
  std::uniform_int_distribution<int> digit(0, 35);
  std::string out;
  for (std::size_t i = 0; i < kSuffixLength; ++i) out += kSuffixCharacters[digit(device)];
  return out;
}

}  // namespace

Status replace_executable(const std::filesystem::path& target,
                          std::span<const std::uint8_t> bytes) {
  struct stat current {};
  if (::stat(target.c_str(), &current) != 0) return io_error("cannot read", target);
  if (!S_ISREG(current.st_mode)) return Error{target.string() + " is not a regular file"};
  // The temporary goes in the target's own folder, so the rename stays on one filesystem and is
  // atomic.
  auto folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  UniqueFd fd;
  std::filesystem::path temp;
  // O_EXCL refuses an existing name. Only that collision (EEXIST) earns another random name, up to
  // eight in all; any other error ends the install.
  for (int attempt = 0; attempt < 8 && !fd.valid(); ++attempt) {
    temp = folder / (temporary_prefix(target) + random_suffix());
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // Locked while it is written, so a start can tell it from one a killed install left.
    if (fd.valid()) (void)::flock(fd.get(), LOCK_EX | LOCK_NB);
    if (!fd.valid() && errno != EEXIST) return io_error("cannot create", temp);
  }
  if (!fd.valid()) return io_error("cannot create", temp);
  PendingFile file(std::move(fd), temp);

  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(file.fd(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_error("cannot write", temp);
    written += static_cast<std::size_t>(n);
  }
  // The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
  // bits.
  if (::fchmod(file.fd(), current.st_mode & 07777) != 0)
    return io_error("cannot set the mode of", temp);
  // The data reaches the disk before the rename, so a crash cannot leave the target name on a file
  // with missing contents.
  if (::fsync(file.fd()) != 0) return io_error("cannot flush", temp);
  TRY(file.close());
  if (::rename(temp.c_str(), target.c_str()) != 0) return io_error("cannot replace", target);
  // From here on the temporary's name is the target, so the destructor must not unlink it.
  file.keep();
  // The rename itself reaches the disk with the folder.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) (void)::fsync(dir.get());
  return {};
}

int remove_interrupted_installs(const std::filesystem::path& target) {
  auto folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const std::string prefix = temporary_prefix(target);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) return 0;
  int removed = 0;
  while (dirent* e = ::readdir(dir.get())) {
    std::string_view name = e->d_name;
    // A name must be exactly the prefix plus ten suffix characters, so other dot-files that merely
    // start the same way are left alone.
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kSuffixLength ||
        name.substr(prefix.size()).find_first_not_of(kSuffixCharacters) != std::string_view::npos)
      continue;
    // Ours only: a regular file of this user, that no install is writing.
    UniqueFd fd(::openat(::dirfd(dir.get()), e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat file {};
    if (!fd.valid() || ::fstat(fd.get(), &file) != 0 || !S_ISREG(file.st_mode) ||
        file.st_uid != ::geteuid())
      continue;
    // With LOCK_NB, a lock already held by a running install fails at once, and that file is
    // skipped.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat named {};
    // The name is checked to still lead to the inode that was locked, so a file put in its place
    // meanwhile is not the one removed.
    if (::fstatat(::dirfd(dir.get()), e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_ino == file.st_ino && named.st_dev == file.st_dev &&
        ::unlinkat(::dirfd(dir.get()), e->d_name, 0) == 0)
      ++removed;
  }
  return removed;
}

}  // namespace corvane::shellkit
