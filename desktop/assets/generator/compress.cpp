/*
 * Compresses files with Brotli and checks each result by decompressing it and comparing it with
 * the input byte for byte. brotli_compress_all gives out input indices from one shared atomic
 * counter to at most 16 worker threads. Each worker writes only the slots of the indices it took.
 * Once all workers have joined, the results are collected in input order.
 */
#include "compress.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>

namespace corvane::assets::gen {

Result<std::vector<std::uint8_t>> brotli_compress(std::span<const std::uint8_t> bytes,
                                                  int quality) {
  // BrotliEncoderMaxCompressedSize gives 0 when the input is too large to bound, so an empty
  // buffer means that case.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()));
  if (out.empty()) return Error{"file too large to compress"};
  // Goes in as the buffer's capacity and comes back as the real compressed length, which the
  // resize below keeps.
  std::size_t out_size = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC, bytes.size(),
                             bytes.data(), &out_size, out.data())) {
    return Error{"brotli compression failed"};
  }
  out.resize(out_size);

  // A damaged entry would only show when the window asks for it; catch it here instead.
  std::vector<std::uint8_t> back(bytes.size());
  // Gives the decoder a valid output pointer when the input is empty and `back` has no storage.
  std::uint8_t scratch = 0;
  std::size_t back_size = back.size();
  // The round trip must succeed, give back exactly the input's length and match every byte.
  if (BrotliDecoderDecompress(out.size(), out.data(), &back_size,
                              back.empty() ? &scratch : back.data()) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      back_size != bytes.size() || !std::equal(back.begin(), back.end(), bytes.begin())) {
    return Error{"brotli round trip failed"};
  }
  return out;
}

Result<std::vector<std::vector<std::uint8_t>>> brotli_compress_all(
    std::span<const std::span<const std::uint8_t>> inputs, int quality) {
  std::vector<std::optional<Result<std::vector<std::uint8_t>>>> results(inputs.size());
  std::atomic<std::size_t> next{0};
  // hardware_concurrency may report 0, so the count is clamped to between 1 and 16 threads.
  const unsigned workers = std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, 16);
  {
    // Each jthread joins when this block ends, so every slot is filled before the loop below reads
    // it. With no inputs, no thread starts.
    std::vector<std::jthread> pool;
    for (unsigned w = 0; w < std::min<std::size_t>(workers, inputs.size()); ++w) {
      pool.emplace_back([&] {
        // Each post-increment hands an index to exactly one thread, so no two threads write the
        // same slot and no lock is needed.
        for (std::size_t i = next++; i < inputs.size(); i = next++) {
          results[i] = brotli_compress(inputs[i], quality);
        }
      });
    }
  }
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(inputs.size());
  for (auto& r : results) out.push_back(TRY(std::move(*r)));
  return out;
}

}  // namespace corvane::assets::gen
