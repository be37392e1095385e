// Exported files of a fixed set of photos must stay byte for byte what they were: each route is run through the
// real executable and every file it writes is compared with the digest kept in tests/data/export_digests.txt.
// After a deliberate change of the output, BRISQUEL_UPDATE_DIGESTS=1 rewrites that file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gpu/download.hpp"
#include "pipeline/encoding.hpp"
#include "support/console.hpp"

using namespace brisquel;
namespace fs = std::filesystem;

namespace {

// A 2400 x 1600 studio shot: a noisy, slowly graded backdrop and a dark checked product, large enough for the
// decoder, the resamplers and the encoders to split their work into bands.
void write_studio_photo(const fs::path& path) {
  constexpr uint32_t w = 2400, h = 1600;
  imaging::RgbImage img(w, h);
  uint32_t s = 12345;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      s = s * 1664525u + 1013904223u;
      const int noise = static_cast<int>((s >> 24) % 9) - 4;
      const double dx = (x - 1200.0) / 640.0, dy = (y - 850.0) / 520.0;
      uint8_t* p = img.pixel(x, y);
      if (dx * dx + dy * dy <= 1.0) {
        const int base = 40 + static_cast<int>((x / 32 + y / 32) % 2) * 25;
        p[0] = static_cast<uint8_t>(base + noise + 30);
        p[1] = static_cast<uint8_t>(base + noise + 10);
        p[2] = static_cast<uint8_t>(base + noise);
      } else {
        const int base = 215 + static_cast<int>(y / 100);
        p[0] = static_cast<uint8_t>(base + noise);
        p[1] = static_cast<uint8_t>(base + noise - 2);
        p[2] = static_cast<uint8_t>(base + noise - 5);
      }
    }
  }
  auto bytes = pipeline::encoding::encode_jpeg(img, 92);
  if (!bytes) throw std::runtime_error(bytes.error());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
}

struct Route {
  std::string name;
  std::vector<std::string> options;
  std::string settings = "{}";  // the saved settings the route runs with
};

// The plain cut-out, the route users get by default (lighting, auto-exposure and shadow on), and the other formats
// and backgrounds.
const std::vector<Route> kRoutes = {
    {"plain", {"--preset", "etsy", "--bg", "white", "--lighting", "off", "--shadow", "off"}},
    {"default", {"--preset", "amazon-main", "--bg", "white"}},
    {"png-colour", {"--preset", "instagram-post", "--format", "png", "--bg", "#E8F0F8", "--fill", "80"}},
    {"webp-transparent", {"--preset", "image-size", "--format", "webp", "--bg", "transparent", "--quality", "80"}},
    {"original-jpeg", {"--preset", "none", "--bg", "original", "--quality", "70"}},
    // A texture comes from the saved background, as the window saved it.
    {"texture", {"--preset", "etsy"}, R"({"background":{"bgType":"preset","presetId":"wood-light"}})"},
};

fs::path digest_file() { return test::source_dir() / "tests" / "data" / "export_digests.txt"; }

// "<sha256>  <route>/<file>" for every file under each route's output folder, sorted.
std::string digest_lines(const fs::path& out_root) {
  std::vector<std::string> lines;
  for (const auto& e : fs::recursive_directory_iterator(out_root)) {
    if (!e.is_regular_file()) continue;
    lines.push_back(fmt::format("{}  {}", download::sha256_hex(test::read_text(e.path())),
                                fs::relative(e.path(), out_root).generic_string()));
  }
  std::ranges::sort(lines, [](const std::string& a, const std::string& b) { return a.substr(66) < b.substr(66); });
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

}  // namespace

TEST(ExportDigests, EveryRouteWritesTheRecordedBytes) {
  test::ConsoleHome c;
  c.install_model("birefnet-lite-fp32");
  const fs::path in = c.home.path / "photos";
  fs::create_directories(in);
  for (const char* name : {"bottle.png", "mug.jpg", "sneaker.webp"})
    fs::copy_file(test::source_dir() / "samples" / name, in / name);
  write_studio_photo(in / "studio.jpg");

  const fs::path out_root = c.home.path / "out";
  for (const Route& route : kRoutes) {
    std::vector<std::string> args = {"batch",   in.string(),         "--out", (out_root / route.name).string(),
                                     "--model", "birefnet-lite-fp32"};
    args.insert(args.end(), route.options.begin(), route.options.end());
    c.write_settings(route.settings);
    const test::ConsoleOutcome r = c.run(args);
    ASSERT_EQ(r.status, 0) << route.name << ": " << r.err;
  }

  const std::string got = digest_lines(out_root);
  if (const char* update = std::getenv("BRISQUEL_UPDATE_DIGESTS"); update != nullptr && std::string(update) == "1") {
    std::ofstream(digest_file(), std::ios::binary) << got;
  }
  const std::string want = test::read_text(digest_file());
  ASSERT_FALSE(want.empty()) << digest_file() << " is missing";
  EXPECT_EQ(got, want) << "exported files differ from the recorded ones; if the change is intended, run this test "
                          "with BRISQUEL_UPDATE_DIGESTS=1 and commit "
                       << digest_file();
}
