// Brotli compression of the files to embed, checked by decompressing again.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "corvane/base/result.h"

namespace corvane::assets::gen {

Result<std::vector<std::uint8_t>> brotli_compress(std::span<const std::uint8_t> bytes, int quality);

// Compresses every input, spread over the machine's cores; results keep the inputs' order.
Result<std::vector<std::vector<std::uint8_t>>> brotli_compress_all(
    std::span<const std::span<const std::uint8_t>> inputs, int quality);

}  // namespace corvane::assets::gen
