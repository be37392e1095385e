// The window's rules that need no display: delivery order, link and navigation policy, dropped paths, filters.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "base/json.hpp"
#include "shell/shell.hpp"

using namespace brisquel;
using namespace brisquel::shell;

// The wake callback runs when a message enters an empty outbox. Later messages join the waiting
// batch without another wake, so four messages from two threads cause one call.
TEST(Outbox, KeepsOrderAcrossThreadsAndWakesOncePerBatch) {
  Outbox box;
  int wakes = 0;
  box.set_wake([&] { ++wakes; });
  std::thread worker([&] {
    box.emit("preview-progress", R"({"step":1})");
    box.reply(7, "a1", std::expected<std::string, std::string>(R"({"ok":1})"));
  });
  // Joining here fixes the order, with the worker's two messages first, and makes its write to
  // wakes visible to this thread.
  worker.join();
  box.reply(8, "b2", std::unexpected(std::string("Command \"x\" not found")));
  box.emit("drag-leave", "");
  EXPECT_EQ(wakes, 1);
  auto batch = json::parse(box.take_batch());
  ASSERT_TRUE(batch) << batch.error();
  ASSERT_EQ(batch->size(), 4u);
  EXPECT_EQ((*batch)[0]["n"], "preview-progress");
  EXPECT_EQ((*batch)[0]["p"]["step"], 1);
  EXPECT_EQ((*batch)[1]["id"], 7);
  EXPECT_EQ((*batch)[1]["page"], "a1");
  EXPECT_EQ((*batch)[2]["page"], "b2");
  EXPECT_EQ((*batch)[1]["ok"], true);
  EXPECT_EQ((*batch)[1]["v"]["ok"], 1);
  EXPECT_EQ((*batch)[2]["ok"], false);
  EXPECT_EQ((*batch)[2]["e"], "Command \"x\" not found");
  // An empty payload becomes JSON null, which keeps the batch parseable.
  EXPECT_TRUE((*batch)[3]["p"].is_null());
  // Taking the batch emptied the outbox, and an empty outbox gives an empty string rather than
  // "[]".
  EXPECT_EQ(box.take_batch(), "");
  box.emit("a", "1");
  // The outbox was empty again, so this message starts a new batch and wakes once more.
  EXPECT_EQ(wakes, 2);
}

TEST(WindowRules, AppAddresses) {
  for (const char* in : {"app://localhost", "app://localhost/", "app://localhost/index.html?x#y"})
    EXPECT_TRUE(is_app_uri(in)) << in;
  for (const char* out : {"app://localhost.evil.com/", "app://other/", "https://localhost/", "about:blank",
                          "file:///index.html", "APP://localhost/", "app://localhost@evil/"})
    EXPECT_FALSE(is_app_uri(out)) << out;
}

TEST(WindowRules, OnlyHttpsLinksOpen) {
  context::AppContext ctx;
  context::build_generated_context(context::fallback_asset_table(), ctx);
  for (const char* ok : {"https://www.nvidia.com/Download/index.aspx", "https://example.com/a?b=c"})
    EXPECT_TRUE(may_open_url(ctx, ok)) << ok;
  // This rule is narrower than the opener scope, which also admits http, mailto and tel addresses.
  // An https address with no host, a space or a line break is refused as well.
  for (const char* no : {"http://example.com", "mailto:a@b.c", "tel:1", "file:///etc/passwd", "javascript:1",
                         "https://", "https://a b", "https://x\n--arg", "", "ftp://x"})
    EXPECT_FALSE(may_open_url(ctx, no)) << no;
}

TEST(WindowRules, DroppedPaths) {
  EXPECT_EQ(paths_from_uri_list({"file:///home/u/IMG_01.JPG", "file:///tmp/a%20b.png", "# comment",
                                 "https://example.com/x.png", "", "file://remotehost/x"}),
            (std::vector<std::string>{"/home/u/IMG_01.JPG", "/tmp/a b.png"}));
}

TEST(WindowRules, FilterPatternsCoverBothCases) {
  // Leading "." and "*." are stripped and repeats dropped. Each extension yields its all-lower and
  // all-upper form, so "HeIc" gives "*.heic" and "*.HEIC".
  EXPECT_EQ(filter_patterns({"jpg", ".PNG", "*.webp", "HeIc", "jpg"}),
            (std::vector<std::string>{"*.jpg", "*.JPG", "*.png", "*.PNG", "*.webp", "*.WEBP", "*.heic", "*.HEIC"}));
  EXPECT_EQ(filter_patterns({"*"}), std::vector<std::string>{"*"});
}

TEST(WindowRules, GpuCompositingNeedsARenderNodeThatOpens) {
  namespace fs = std::filesystem;
  // The process id keeps test runs at the same time out of each other's folders.
  const fs::path root = fs::temp_directory_path() / ("brisquel-dri-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "none");
  fs::create_directories(root / "card-only");
  std::ofstream(root / "card-only" / "card0") << "";
  fs::create_directories(root / "render");
  std::ofstream(root / "render" / "card0") << "";
  std::ofstream(root / "render" / "renderD128") << "";
  // The name fits but it is a folder, so finding the name alone must not count as a usable node.
  fs::create_directories(root / "render-folder" / "renderD128");
  struct Case {
    const char* dir;
    const char* force_software;
    bool available;
  };
  // Unset, empty and "0" leave the choice to the folder's contents; "1" and "true" force software
  // even where a render node exists.
  for (const Case& c :
       {Case{"render", nullptr, true}, Case{"render", "", true}, Case{"render", "0", true}, Case{"render", "1", false},
        Case{"render", "true", false}, Case{"none", nullptr, false}, Case{"card-only", nullptr, false},
        Case{"render-folder", nullptr, false}, Case{"missing", nullptr, false}}) {
    EXPECT_EQ(gpu_compositing_available(root / c.dir, c.force_software), c.available)
        << c.dir << " " << (c.force_software ? c.force_software : "(unset)");
  }
  fs::remove_all(root);
}
