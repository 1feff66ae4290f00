#include "state_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

#include "text.h"

namespace corvane::tunnel {
namespace {

Error path_error(std::string_view op, const std::string& path, int err) {
  return Error{std::string(op) + " " + path + ": " + lower_errno_text(err)};
}

// Lexical clean-up of a joined path: no empty or "." elements, ".." resolved
// where it can be.
std::string clean_path(const std::string& path) {
  const bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!absolute)
        parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "/";
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string default_state_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return ".corvane/tunnel";
  return join_path(home, ".corvane/tunnel");
}

std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return clean_path(name);
  return clean_path(dir + "/" + name);
}

Status make_state_dir(const std::string& dir) {
  // A folder that is there already is the user's: its mode stays as it is.
  if (is_dir(dir)) return {};
  // Create each missing parent in turn.
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    const std::string prefix = dir.substr(0, pos);
    if (prefix.empty() || is_dir(prefix)) continue;
    if (::mkdir(prefix.c_str(), 0700) != 0) {
      const int err = errno;
      if (err == EEXIST && is_dir(prefix)) continue;
      return path_error("mkdir", prefix, err == EEXIST ? ENOTDIR : err);
    }
  }
  return {};
}

Status write_secret_file(const std::string& path, std::string_view content) {
  const std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  // Whatever lies there (a left-over, or something planted: a link, a file
  // others can read) is removed, and the file is made anew, owner-only.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return path_error("remove", tmp, errno);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return path_error("open", tmp, errno);
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return path_error("chmod", tmp, err);
  }
  std::string_view rest = content;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return path_error("write", tmp, err);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Flushed before the rename, so a crash never leaves an empty key in place.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return path_error("sync", tmp, err);
  }
  if (::close(fd) != 0) return path_error("close", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Error{"rename " + tmp + " " + path + ": " + lower_errno_text(errno)};
  }
  return {};
}

std::string key_text(const PrivateKey& key, std::string_view prefix) {
  std::string out(prefix);
  for (std::uint8_t b : key) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0xF]);
  }
  return out;
}

Result<PrivateKey> parse_key_text(std::string_view text, std::string_view prefix) {
  text = trim_space(text);
  if (text.substr(0, prefix.size()) != prefix) {
    return Error{"key hex string doesn't have expected type prefix " + std::string(prefix)};
  }
  text.remove_prefix(prefix.size());
  PrivateKey key{};
  if (text.size() != key.size() * 2) {
    return Error{"key hex has the wrong size, got " + std::to_string(text.size()) + " want " +
                 std::to_string(key.size() * 2)};
  }
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int hi = hex_digit(text[2 * i]);
    const int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Error{"invalid hex character in key"};
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return key;
}

namespace {

// 32 bytes from the system's secure random source.
Status random_bytes(PrivateKey& out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{"reading random key: " + lower_errno_text(errno)};
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

// A key file holds the prefix, 64 digits and perhaps some white space
// around them; anything much larger is not one.
constexpr off_t kMaxKeyFile = 4096;

// The whole of a small regular file, opened without following a link and
// without waiting for a writer (a FIFO); nothing when there is no file.
Result<std::optional<std::string>> read_key_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return std::optional<std::string>{};
  if (fd < 0 && errno == ELOOP) return Error{path + " is a symbolic link"};
  if (fd < 0) return path_error("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return path_error("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error{path + " is not a regular file"};
  }
  const std::string too_big = path + " is larger than " + std::to_string(kMaxKeyFile) + " bytes";
  if (st.st_size > kMaxKeyFile) {
    ::close(fd);
    return Error{too_big};
  }
  // One byte more than a key file may hold tells a file that grew meanwhile.
  std::string content(static_cast<std::size_t>(kMaxKeyFile) + 1, '\0');
  std::size_t have = 0;
  while (have < content.size()) {
    const ssize_t n = ::read(fd, content.data() + have, content.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return path_error("read", path, err);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (have > static_cast<std::size_t>(kMaxKeyFile)) return Error{too_big};
  content.resize(have);
  return std::optional<std::string>(std::move(content));
}

// A file of the prefix and 32 bytes in hex: read when it exists, else made
// from `make` and written owner-only. An existing file is only read.
Result<LoadedKey> load_or_create(const std::string& path, std::string_view prefix,
                                 const std::function<Status(PrivateKey&)>& make) {
  const std::optional<std::string> content = TRY(read_key_file(path));
  if (!content) {
    LoadedKey loaded;
    loaded.created = true;
    TRY(make(loaded.key));
    TRY(write_secret_file(path, key_text(loaded.key, prefix)));
    return loaded;
  }
  auto key = parse_key_text(*content, prefix);
  if (!key.is_ok()) return Error{"parsing persisted key at " + path + ": " + key.message()};
  return LoadedKey{key.value(), false};
}

}  // namespace

Result<LoadedKey> load_or_create_key(const std::string& path) {
  return load_or_create(path, kKeyPrefix, [](PrivateKey& key) -> Status {
    TRY(random_bytes(key));
    key[0] &= 0xF8;
    key[31] &= 0x7F;
    key[31] |= 0x40;
    return {};
  });
}

Result<LoadedKey> load_or_create_secret(const std::string& path) {
  return load_or_create(path, kSecretPrefix, random_bytes);
}

}  // namespace corvane::tunnel
