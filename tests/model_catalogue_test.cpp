/*
 * Pins down the list of downloadable models and the folders they are stored in. The catalogue
 * tests compare ids, order and addresses with literal lists, then swap the hosts and look ids up.
 * The download-state test points XDG_DATA_HOME at a temporary folder, asks for the states before
 * any models folder exists, then creates files there and asks again. That order matters, because
 * the first answer has to come from a missing folder.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "gpu/download.hpp"
#include "models/catalogue.hpp"
#include "support/env.hpp"
#include "support/paths.hpp"

namespace dl = brisquel::download;
using brisquel::test::ScopedEnv;
using brisquel::test::TempDir;

TEST(ModelCatalogue, EightEntriesInTheirFixedOrder) {
  const auto cat = brisquel::models::catalogue::model_catalogue();
  std::vector<std::string> ids;
  for (const auto& e : cat) ids.push_back(e.id);
  // Other checks index the catalogue by position, such as cat[2] and cat[6], so a reordering has
  // to show up here.
  EXPECT_EQ(ids,
            (std::vector<std::string>{"birefnet-full", "ben2", "birefnet-lite", "birefnet-full-fp32",
                                      "birefnet-lite-fp32", "ben2-fp32", "realesrgan-x4", "depth-anything-v2-small"}));
  for (const auto& e : cat) {
    EXPECT_FALSE(e.sha256.has_value()) << e.id;
    // rfind with start 0 can match only at the front, which makes this a prefix test.
    EXPECT_EQ(e.url.rfind("https://", 0), 0u) << e.url;
    // The size in the description matches the size shown to the user.
    EXPECT_NE(e.description.find(std::to_string(e.size_mb) + " MB"), std::string::npos) << e.id;
  }
  EXPECT_EQ(cat[0].name, "Quality (BiRefNet Full)");
}

TEST(ModelCatalogue, EveryEntryDownloadsFromItsPublicAddress) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"birefnet-full", "https://huggingface.co/onnx-community/BiRefNet-ONNX/resolve/main/onnx/model_fp16.onnx"},
      {"ben2", "https://huggingface.co/onnx-community/BEN2-ONNX/resolve/main/onnx/model_fp16.onnx"},
      {"birefnet-lite", "https://huggingface.co/onnx-community/BiRefNet_lite-ONNX/resolve/main/onnx/model_fp16.onnx"},
      {"birefnet-full-fp32", "https://huggingface.co/onnx-community/BiRefNet-ONNX/resolve/main/onnx/model.onnx"},
      {"birefnet-lite-fp32", "https://huggingface.co/onnx-community/BiRefNet_lite-ONNX/resolve/main/onnx/model.onnx"},
      {"ben2-fp32", "https://huggingface.co/Pezhgorski/BEN2-FP32-ONNX/resolve/main/onnx/model.onnx"},
      {"realesrgan-x4", "https://github.com/Phhofm/models/raw/refs/heads/main/4xHFA2k/4xHFA2k_fp32.onnx"},
      {"depth-anything-v2-small",
       "https://huggingface.co/onnx-community/depth-anything-v2-small/resolve/main/onnx/model.onnx"},
  };
  std::vector<std::pair<std::string, std::string>> actual;
  for (const auto& e : brisquel::models::catalogue::model_catalogue()) actual.emplace_back(e.id, e.url);
  // Comparing the whole lists makes an extra, missing or swapped entry fail, not just a changed
  // address.
  EXPECT_EQ(actual, expected);
}

TEST(ModelCatalogue, HostsCanBeReplacedAndIdsLookedUp) {
  // The first host replaces the Hugging Face one and the second the GitHub one: entry 2 is fetched
  // from the former, entry 6 from the latter.
  const auto cat = brisquel::models::catalogue::model_catalogue({"http://127.0.0.1:9", "http://127.0.0.1:10"});
  EXPECT_EQ(cat[2].url, "http://127.0.0.1:9/onnx-community/BiRefNet_lite-ONNX/resolve/main/onnx/model_fp16.onnx");
  EXPECT_EQ(cat[6].url.rfind("http://127.0.0.1:10/", 0), 0u);

  EXPECT_EQ(brisquel::models::catalogue::find_model("ben2-fp32")->size_mb, 403u);
  // Only an exact id is found: other letter case, a trailing space or added path parts must give
  // nothing.
  for (const char* id : {"", "BEN2", "ben2 ", "../ben2", "ben2-fp32/..", "models"}) {
    EXPECT_FALSE(brisquel::models::catalogue::find_model(id).has_value()) << id;
    EXPECT_FALSE(brisquel::models::catalogue::is_catalogue_model(id)) << id;
  }
}

TEST(ModelCatalogue, DownloadStatesCountOnlyFinishedFiles) {
  TempDir data;
  // Has to be set before the first dl call, so that the lookup lands in the temporary folder and
  // not in the user's own data.
  ScopedEnv xdg("XDG_DATA_HOME", data.path.string());
  const auto models = data.path / "com.brisquel.desktop" / "models";
  EXPECT_EQ(dl::models_dir().value(), models);

  // No models folder at all: nothing downloaded, and no error.
  auto none = dl::model_download_states();
  // Stops the test on an error, since the loop below dereferences the result.
  ASSERT_TRUE(none.has_value());
  for (const auto& [id, present] : *none) EXPECT_FALSE(present) << id;

  std::filesystem::create_directories(models);
  // The unnamed stream creates the file and closes it at the end of the statement.
  std::ofstream(models / "ben2.onnx");                               // empty, still counts
  std::ofstream(models / "birefnet-lite.onnx.tmp");                  // a partial download does not
  std::filesystem::create_directory(models / "realesrgan-x4.onnx");  // any kind of entry counts
  // Not a catalogue id, so it must not add a ninth state.
  std::ofstream(models / "unknown.onnx");
  auto states = dl::model_download_states().value();
  ASSERT_EQ(states.size(), 8u);
  std::set<std::string> present;
  for (const auto& [id, p] : states)
    if (p) present.insert(id);
  EXPECT_EQ(present, (std::set<std::string>{"ben2", "realesrgan-x4"}));
  // The set above loses the order, so the catalogue order of the states is checked on the first
  // one.
  EXPECT_EQ(states[0].first, "birefnet-full");
}

TEST(DataFolders, LayoutBelowTheApplicationDataFolder) {
  ScopedEnv xdg("XDG_DATA_HOME", "/srv/data");
  EXPECT_EQ(dl::cuda_runtime_dir().value(), "/srv/data/com.brisquel.desktop/libs/cuda");
  EXPECT_EQ(dl::cudnn_dir().value(), "/srv/data/com.brisquel.desktop/libs/cudnn");
  // The data folder is an argument here, so the variable set above plays no part.
  EXPECT_EQ(dl::models_dir_in("/d"), "/d/models");
}
