#pragma once
// Helpers of the command-layer benchmarks: a synthetic product photo, a command call and the process's memory
// figures.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/json.hpp"
#include "commands/dispatch.hpp"
#include "imaging/imaging.hpp"
#include "pipeline/encoding.hpp"

namespace bench {

// Runs one command through the dispatcher and waits for its answer; a failed command throws its text.
inline std::string call(const std::shared_ptr<brisquel::commands::AppHandle>& app, std::string_view name,
                        const brisquel::json::Value& args) {
  std::promise<std::expected<std::string, std::string>> reply;
  brisquel::commands::invoke_handler(name, brisquel::json::to_compact(args), app,
                                     [&](auto r) { reply.set_value(std::move(r)); });
  auto r = reply.get_future().get();
  if (!r) throw std::runtime_error(fmt::format("{}: {}", name, r.error()));
  return *r;
}

// A figure of /proc/self/status in MB ("VmHWM:" the peak resident memory, "VmRSS:" the current one).
inline uint64_t status_mb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0)
      return std::strtoull(line.c_str() + std::char_traits<char>::length(key), nullptr, 10) / 1024;
  return 0;
}

// Writes a width x height JPEG of a light backdrop with a dark rounded product; `seed` shifts the product so
// every photo differs.
inline void write_product_photo(const std::filesystem::path& path, uint32_t seed, uint32_t width = 6000,
                                uint32_t height = 4000) {
  using namespace brisquel;
  imaging::RgbImage img(width, height);
  const double cx = width * 7.0 / 15.0 + seed * 60.0, cy = height * 0.5;
  const double rx = width * 17.0 / 60.0, ry = height * 0.35;
#pragma omp parallel for schedule(static)
  for (int64_t y = 0; y < static_cast<int64_t>(height); ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const double dx = (x - cx) / rx, dy = (y - cy) / ry;
      uint8_t* p = img.pixel(x, static_cast<uint32_t>(y));
      const uint8_t grain = static_cast<uint8_t>((x * 7 + static_cast<uint32_t>(y) * 13) % 6);
      if (dx * dx * dx * dx + dy * dy * dy * dy <= 1.0) {
        p[0] = static_cast<uint8_t>(60 + grain), p[1] = static_cast<uint8_t>(45 + grain), p[2] = 40;
      } else {
        p[0] = p[1] = p[2] = static_cast<uint8_t>(228 + grain);
      }
    }
  }
  auto bytes = pipeline::encoding::encode_jpeg(img, 90);
  if (!bytes) throw std::runtime_error(bytes.error());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
}

// The settings of a typical edit: cut-out, white background, simple shadow, lighting, the Amazon main preset, JPEG.
inline brisquel::json::Value editing_config(const std::filesystem::path& output_dir) {
  brisquel::json::Value config = *brisquel::json::parse(R"({
    "removeBg": true, "bgModelId": "birefnet-lite", "background": {"bgType": "white"},
    "shadow": {"enabled": true, "opacity": 0.5, "shadowType": "simple"},
    "lightingEnabled": true, "lightingIntensity": 60, "autoExposure": false, "smartUpscale": false,
    "productFillPercent": 65, "cropPresets": ["amazon-main"], "exportFormat": "jpeg", "jpegQuality": 85})");
  config["outputDir"] = output_dir.string();
  return config;
}

}  // namespace bench
