/*
 * Runs the program as a child process whose home and data folders lie in a temporary directory, so
 * tests neither read nor change the user's own settings. Tests put models and settings in place
 * first, then run the program and examine its exit status, signal and output.
 */
#include "support/console.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace brisquel::test {

namespace fs = std::filesystem;

fs::path ConsoleHome::data_dir() const { return home.path / "data" / "com.brisquel.desktop"; }

process::Command ConsoleHome::command(const std::vector<std::string>& args) const {
  process::Command cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.env = {{"HOME", home.path.string()}, {"XDG_DATA_HOME", (home.path / "data").string()}};
  // Log variables inherited from the test's environment could change the output being checked.
  cmd.env_remove = {"BRISQUEL_LOG", "BRISQUEL_LOG_STYLE"};
  cmd.working_dir = home.path;
  return cmd;
}

ConsoleOutcome ConsoleHome::run(const std::vector<std::string>& args) const {
  auto r = process::run(command(args), process::RunOptions{.timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  // Without a result the test is already marked failed; the default outcome has status -1.
  if (!r) return {};
  return ConsoleOutcome{r->exit_code.value_or(-1), r->term_signal, r->stdout_text, r->stderr_text};
}

void ConsoleHome::install_model(const std::string& id) const {
  fs::create_directories(data_dir() / "models");
  fs::copy_file(test_models_dir() / (id + ".onnx"), data_dir() / "models" / (id + ".onnx"),
                fs::copy_options::overwrite_existing);
}

void ConsoleHome::write_settings(const std::string& text) const {
  fs::create_directories(data_dir());
  std::ofstream(data_dir() / "settings.json") << text;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void touch(const fs::path& p) {
  // The path needs a parent folder, as an empty one cannot be created.
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

}  // namespace brisquel::test
