#pragma once
// The codecs write their bytes through a sink, so the same encoder fills a buffer or streams into a file.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "imaging/imaging.hpp"
#include "pipeline/encoding.hpp"

namespace brisquel::pipeline::encoding::detail {

// Receives encoded bytes; false stops the encoder with a write error.
using Sink = std::function<bool(const uint8_t*, size_t)>;

std::expected<void, std::string> jpeg_to_sink(const imaging::RgbImage& image, int quality, Sink sink);
std::expected<void, std::string> png_to_sink(const imaging::Photo& image, Sink sink);
std::expected<void, std::string> png_to_sink(const imaging::RgbaImage& image, Sink sink);
std::expected<void, std::string> png_to_sink(const imaging::RgbImage& image, Sink sink);
std::expected<void, std::string> webp_to_sink(const imaging::RgbaImage& image, float quality, Sink sink);
std::expected<void, std::string> webp_to_sink(const imaging::RgbImage& image, float quality, Sink sink);

// The bytes an encoder gives its sink, gathered in memory.
template <typename F>
std::expected<Bytes, std::string> collect(F&& encode) {
  Bytes out;
  auto r = encode([&out](const uint8_t* p, size_t n) {
    out.insert(out.end(), p, p + n);
    return true;
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace brisquel::pipeline::encoding::detail
