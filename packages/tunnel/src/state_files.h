// Serve mode's state folder: the node key file and owner-only writes through
// a temporary file and a rename.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/base/result.h"

namespace corvane::tunnel {

using PrivateKey = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kKeyPrefix = "privkey:";
inline constexpr std::string_view kSecretPrefix = "secret:";

// ~/.corvane/tunnel, or .corvane/tunnel when there is no home folder.
std::string default_state_dir();

// `dir` and `name` joined with "/" and cleaned lexically (no empty or "."
// elements, ".." resolved where it can be).
std::string join_path(const std::string& dir, const std::string& name);

// Creates the folder and its missing parents with permission bits 0700. An
// existing folder is left as it is.
Status make_state_dir(const std::string& dir);

// Writes `content` to a new `path` + ".tmp-<pid>" (0600 whatever the umask,
// never through a link; a stale one is removed first) and renames it over
// `path`.
Status write_secret_file(const std::string& path, std::string_view content);

struct LoadedKey {
  PrivateKey key{};
  bool created = false;
};

// Loads the key file, or creates a new clamped random key when it does not
// exist. An existing file must be a regular file (not a link, which is not
// followed) of a key file's size; it is only read, never changed.
Result<LoadedKey> load_or_create_key(const std::string& path);

// Loads the access-secret file ("secret:" and 64 hexadecimal digits), or
// creates a new random secret when it does not exist; read like the key.
Result<LoadedKey> load_or_create_secret(const std::string& path);

// The prefix and 64 hexadecimal digits, after trimming white space.
Result<PrivateKey> parse_key_text(std::string_view text, std::string_view prefix = kKeyPrefix);
std::string key_text(const PrivateKey& key, std::string_view prefix = kKeyPrefix);

}  // namespace corvane::tunnel
