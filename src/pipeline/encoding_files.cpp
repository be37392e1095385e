/*
 * Writes an image to disk as JPEG, PNG or WebP so that the final name appears only once the
 * encoding has succeeded. A save checks the length of the name, creates the folder, zeroes colour
 * under fully transparent pixels for PNG and WebP, converts the pixels to a layout the encoder
 * takes, and streams the encoded bytes through a sink into a staged file that is committed last.
 * The staged file also carries the system's error number for a failed write, which takes
 * precedence over the encoder's own message. Errors travel back as text, and success returns the
 * path.
 */
#include <algorithm>
#include <filesystem>
#include <variant>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "pipeline/encoding.hpp"
#include "pipeline/encoding_sink.hpp"

namespace brisquel::pipeline::encoding {
namespace {

using detail::jpeg_to_sink;
using detail::png_to_sink;
using detail::Sink;
using detail::webp_to_sink;

// Exported files are replaced whole; the umask decides their permissions.
std::expected<void, std::string> open_staged(atomic_file::StagedFile& out, const std::filesystem::path& path) {
  return out.open(path, atomic_file::Options{.mode = 0666});
}

// The sink holds a reference to the staged file, not a copy, so it must not be used once that file
// is gone; both callers keep `out` alive until the encoder has returned.
Sink sink_into(atomic_file::StagedFile& out) {
  return [&out](const uint8_t* p, size_t n) { return out.write(p, n); };
}

// A bare file name has an empty parent and needs no folder. Folders that already exist are no
// error, so only a real failure sets `ec`.
std::expected<void, std::string> ensure_parent(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) {
    return std::unexpected(fmt::format("Failed to create output directory '{}': {}", json::utf8_lossy(parent.native()),
                                       os_error_text(ec)));
  }
  return {};
}

std::expected<std::string, std::string> save_jpeg(const imaging::RgbImage& rgb, const std::filesystem::path& path,
                                                  int quality) {
  const auto failed = [&](const std::string& cause) {
    return std::unexpected(
        fmt::format("Failed to create output file '{}': {}", json::utf8_lossy(path.native()), cause));
  };
  atomic_file::StagedFile out;
  if (auto c = open_staged(out, path); !c) return failed(c.error());
  auto e = jpeg_to_sink(rgb, quality, sink_into(out));
  // Flushed before the commit so that bytes failing only now take the error branch below instead
  // of being reported as a failure to create the file.
  if (e) e = out.flush();
  if (!e) {
    // A failed write is the system's reason (a full disk says so), as for PNG and WebP; else the encoder's message.
    if (out.write_errno != 0)
      return std::unexpected(
          fmt::format("Failed to save JPEG '{}': {}", json::utf8_lossy(path.native()), os_error_text(out.write_errno)));
    return std::unexpected(std::move(e.error()));
  }
  if (auto c = out.commit(); !c) return failed(c.error());
  return path.native();
}

// Runs the encoder passed in as `write` on a sink into the staged file. Failures at each stage
// share one wording, so a float photo sent to PNG yields "Failed to save PNG '...': PNG cannot
// hold 32-bit float samples".
template <typename F>
std::expected<std::string, std::string> save_with(const std::filesystem::path& path, std::string_view what, F&& write) {
  const auto failed = [&](const std::string& cause) {
    return std::unexpected(fmt::format("Failed to save {} '{}': {}", what, json::utf8_lossy(path.native()), cause));
  };
  atomic_file::StagedFile out;
  if (auto c = open_staged(out, path); !c) return failed(c.error());
  if (auto e = write(sink_into(out)); !e)
    return failed(out.write_errno != 0 ? os_error_text(out.write_errno) : e.error());
  if (auto c = out.commit(); !c) return failed(c.error());
  return path.native();
}

template <typename Img>
std::expected<std::string, std::string> save_visible(const Img& image, const std::filesystem::path& path,
                                                     const ProcessingConfig& config) {
  switch (config.export_format) {
    case ExportFormat::Jpeg:
      if constexpr (std::is_same_v<Img, imaging::RgbImage>) {
        return save_jpeg(image, path, config.jpeg_quality);
      } else if constexpr (std::is_same_v<Img, imaging::Photo>) {
        // A photo already in 8-bit RGB is encoded in place; the other layouts go through a
        // converted temporary that lives until save_jpeg returns.
        if (const auto* rgb = std::get_if<imaging::RgbImage>(&image)) return save_jpeg(*rgb, path, config.jpeg_quality);
        return save_jpeg(imaging::to_rgb8(image), path, config.jpeg_quality);
      } else {
        return save_jpeg(imaging::to_rgb8(image), path, config.jpeg_quality);
      }
    case ExportFormat::Png:
      return save_with(path, "PNG", [&](Sink sink) { return png_to_sink(image, std::move(sink)); });
    case ExportFormat::Webp:
      return save_with(path, "WebP", [&](Sink sink) {
        const float quality = static_cast<float>(config.jpeg_quality);
        if constexpr (std::is_same_v<Img, imaging::Photo>) {
          // An opaque photo goes in as RGB: libwebp writes the same file as for its RGBA form.
          if (const auto* rgb = std::get_if<imaging::RgbImage>(&image))
            return webp_to_sink(*rgb, quality, std::move(sink));
          if (!imaging::has_alpha(image)) return webp_to_sink(imaging::to_rgb8(image), quality, std::move(sink));
          return webp_to_sink(imaging::to_rgba8(image), quality, std::move(sink));
        } else {
          return webp_to_sink(image, quality, std::move(sink));
        }
      });
  }
  // Reached only when the setting holds a value outside the three enumerators, for example after a
  // cast from an integer.
  return std::unexpected(std::string("unknown export format"));
}

// True when a fully transparent pixel still has colour: what was cut away (or hidden) would remain in the file.
template <typename T, int C>
bool has_hidden_colour(const imaging::Image<T, C>& img) {
  if constexpr (C != 2 && C != 4) {
    return false;
  } else {
    const T* d = img.data.data();
    const int64_t n = static_cast<int64_t>(img.pixel_count());
    bool found = false;
#pragma omp parallel for schedule(static) reduction(|| : found) if (n * C >= imaging::kParallelWork)
    for (int64_t i = 0; i < n; ++i) {
      const T* p = d + i * C;
      // Only an alpha of exactly 0 counts: RGBA (10, 0, 0, 0) is a hit, (10, 0, 0, 1) is not. Each
      // thread ORs into its own `found` and the reduction merges them, so the loop shares no
      // writable state.
      if (p[C - 1] == T{0}) {
        for (int c = 0; c < C - 1; ++c) found = found || p[c] != T{0};
      }
    }
    return found;
  }
}

// The image with colour 0 under every fully transparent pixel; partly transparent pixels keep their colour.
template <typename T, int C>
imaging::Image<T, C> without_hidden_colour(const imaging::Image<T, C>& img) {
  imaging::Image<T, C> out = img;
  if constexpr (C != 2 && C != 4) return out;
  T* d = out.data.data();
  const int64_t n = static_cast<int64_t>(out.pixel_count());
#pragma omp parallel for schedule(static) if (n * C >= imaging::kParallelWork)
  for (int64_t i = 0; i < n; ++i) {
    T* p = d + i * C;
    if (p[C - 1] == T{0}) std::fill(p, p + C - 1, T{0});
  }
  return out;
}

// Encodes the image, or its copy without hidden colour when it has any.
template <typename Img, typename F>
auto with_visible_colour_only(const Img& image, F&& encode) {
  // The scan comes first so that the full copy is made only when needed. `encode` must return the
  // same type from both calls, and as the cleaned copy is a temporary, the result must not point
  // into the image.
  if constexpr (std::is_same_v<Img, imaging::Photo>) {
    const bool hidden = std::visit([](const auto& img) { return has_hidden_colour(img); }, image);
    if (!hidden) return encode(image);
    return encode(std::visit([](const auto& img) { return imaging::Photo(without_hidden_colour(img)); }, image));
  } else {
    if (!has_hidden_colour(image)) return encode(image);
    return encode(without_hidden_colour(image));
  }
}

// The image in the layouts the three writers need, converted only when the format asks for it. PNG and WebP files
// carry no colour under fully transparent pixels.
template <typename Img>
std::expected<std::string, std::string> save_any(const Img& image_in, const std::filesystem::path& path,
                                                 const ProcessingConfig& config) {
  // Said before anything else, so that a cut message still shows the reason.
  if (const size_t n = path.filename().native().size(); n > kMaxFileNameBytes) {
    // Counts the bytes of the last path component only, so a 255-byte name passes and a 256-byte
    // one is refused; a two-byte UTF-8 letter counts twice.
    return std::unexpected(fmt::format("{} ({} bytes; at most {}): {}", kNameTooLong, n, kMaxFileNameBytes,
                                       json::utf8_lossy(path.native())));
  }
  // The folder must exist before the staged file is opened, as that file is created beside the
  // target.
  if (auto e = ensure_parent(path); !e) return std::unexpected(std::move(e.error()));
  if (config.export_format != ExportFormat::Jpeg) {
    return with_visible_colour_only(image_in, [&](const Img& image) { return save_visible(image, path, config); });
  }
  return save_visible(image_in, path, config);
}

}  // namespace

std::expected<std::string, std::string> save_output_image(const imaging::Photo& image,
                                                          const std::filesystem::path& path,
                                                          const ProcessingConfig& config) {
  return save_any(image, path, config);
}
std::expected<std::string, std::string> save_output_image(const imaging::RgbaImage& image,
                                                          const std::filesystem::path& path,
                                                          const ProcessingConfig& config) {
  return save_any(image, path, config);
}
std::expected<std::string, std::string> save_output_image(const imaging::RgbImage& image,
                                                          const std::filesystem::path& path,
                                                          const ProcessingConfig& config) {
  return save_any(image, path, config);
}

}  // namespace brisquel::pipeline::encoding
