// Brisquel: the window and console modes share this entry.
#include <cstdio>
#include <string_view>

#include "logging.hpp"

int main(int argc, char** argv) {
  brisquel::logging::init("warn");
  brisquel::logging::info("brisquel_lib", "[app] Brisquel starting");
  if (argc > 1 && (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "-V")) {
    std::printf("Brisquel %s\n", BRISQUEL_VERSION);
    return 0;
  }
  std::fprintf(stderr, "Brisquel: console modes are not built yet.\n");
  return 64;
}
