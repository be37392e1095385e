#pragma once
// Runs the real `Brisquel` executable as a child with a home folder of its own (settings and models below it).
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "support/paths.hpp"

namespace brisquel::test {

struct ConsoleOutcome {
  int status = -1;            // exit status, -1 when a signal ended the child
  std::optional<int> signal;  // the signal that ended it
  std::string out;
  std::string err;
};

struct ConsoleHome {
  TempDir home;
  std::filesystem::path program = bin_dir() / "Brisquel";

  // $XDG_DATA_HOME/com.brisquel.desktop of the child.
  std::filesystem::path data_dir() const;
  // The command line with this home's environment (no log variables), run in the home folder.
  process::Command command(const std::vector<std::string>& args) const;
  // Runs to the end (time-out one minute).
  ConsoleOutcome run(const std::vector<std::string>& args) const;

  // Copies a stand-in model into the models folder under the id.
  void install_model(const std::string& id) const;
  void write_settings(const std::string& text) const;
};

std::string read_text(const std::filesystem::path& p);
// Creates the file (and its folders) with a little content.
void touch(const std::filesystem::path& p);

}  // namespace brisquel::test
