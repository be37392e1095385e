#pragma once
// Product photos for the pipeline tests: a dark product on a light background, which the stand-in background
// removers cut out exactly, written as files the loader reads back.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "base/records.hpp"
#include "imaging/imaging.hpp"
#include "models/background.hpp"
#include "pipeline/encoding.hpp"
#include "support/paths.hpp"
#include "support/photos.hpp"

namespace brisquel::test {

inline constexpr uint8_t kLightBackground = 235;
inline constexpr std::array<uint8_t, 3> kDarkProduct{20, 30, 40};

// A w x h light photo with a dark product filling [x0, x1) x [y0, y1).
inline imaging::RgbImage product_photo(uint32_t w, uint32_t h, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
  imaging::RgbImage img(w, h, kLightBackground);
  for (uint32_t y = y0; y < y1; ++y)
    for (uint32_t x = x0; x < x1; ++x) std::copy(kDarkProduct.begin(), kDarkProduct.end(), img.pixel(x, y));
  return img;
}

template <typename Image>
inline std::filesystem::path write_png(const std::filesystem::path& path, const Image& image) {
  auto bytes = pipeline::encoding::encode_png(image);
  if (!bytes) throw std::runtime_error(bytes.error());
  write_file(path, *bytes);
  return path;
}

// The stand-in remover that calls dark pixels product, on the CPU.
inline models::background::BackgroundRemover stand_in_remover() {
  auto r = models::background::create_background_remover(
      test_models_dir() / "birefnet-lite.onnx", "birefnet-lite",
      models::session::SessionOptions{models::session::kGpuMemLimit, 2, false});
  if (!r) throw std::runtime_error(r.error());
  return std::move(*r);
}

// Cut out with the stand-in model onto white, no lighting, no shadow, PNG files.
inline ProcessingConfig cut_out_config() {
  ProcessingConfig c;
  c.remove_bg = true;
  c.bg_model_id = "birefnet-lite";
  c.background.bg_type = BgType::White;
  c.shadow.shadow_type = ShadowType::Off;
  c.lighting_enabled = false;
  c.lighting_intensity = 50.0f;
  c.auto_exposure = false;
  c.product_fill_percent = 50;
  c.export_format = ExportFormat::Png;
  c.jpeg_quality = 90;
  return c;
}

// Bounds of the pixels darker than 128 in every channel, as [x0, x1) x [y0, y1); all zero when there is none.
struct DarkBox {
  uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
inline DarkBox dark_box(const imaging::RgbImage& img) {
  DarkBox b{img.width, img.height, 0, 0};
  bool any = false;
  for (uint32_t y = 0; y < img.height; ++y)
    for (uint32_t x = 0; x < img.width; ++x) {
      const uint8_t* p = img.pixel(x, y);
      if (p[0] < 128 && p[1] < 128 && p[2] < 128) {
        any = true;
        b.x0 = std::min(b.x0, x);
        b.y0 = std::min(b.y0, y);
        b.x1 = std::max(b.x1, x + 1);
        b.y1 = std::max(b.y1, y + 1);
      }
    }
  return any ? b : DarkBox{};
}

}  // namespace brisquel::test
