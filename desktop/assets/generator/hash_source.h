// Content-security hash sources of script modules.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane::assets::gen {

// "'sha256-" + the standard Base64 of the SHA-256 digest of `bytes` + "'".
std::string sha256_hash_source(std::span<const std::uint8_t> bytes);

// Whether the page loads a file with this key as a script module.
bool is_script_module(std::string_view key);

}  // namespace corvane::assets::gen
