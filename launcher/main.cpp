// brisquel-cli: starts Brisquel from its own folder with the same arguments. The program image is replaced
// (execv), so the console, standard streams, signals and the exit status belong to Brisquel itself.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Path of the running executable.
bool own_path(std::string& out, int& err) {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
      err = errno;
      return false;
    }
    if (static_cast<size_t>(n) < buf.size()) {
      out.assign(buf.data(), static_cast<size_t>(n));
      return true;
    }
    buf.resize(buf.size() * 2);
  }
}

[[noreturn]] void run_launcher(int argc, char** argv) {
  std::string self;
  int err = 0;
  if (!own_path(self, err)) {
    std::fprintf(stderr, "brisquel-cli: cannot find its own location: %s\n", error_text(err).c_str());
    std::exit(2);
  }
  std::string target = self.substr(0, self.rfind('/') + 1) + "Brisquel";

  // Brisquel's help names the program by its argument zero: the name the user ran.
  static char own_name[] = "brisquel-cli";
  std::vector<char*> args;
  args.push_back(argc > 0 && argv[0] != nullptr && argv[0][0] != '\0' ? argv[0] : own_name);
  static char help[] = "--help";
  if (argc <= 1) {
    args.push_back(help);
  } else {
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  }
  args.push_back(nullptr);

  ::execv(target.c_str(), args.data());
  std::fprintf(stderr, "brisquel-cli: could not start %s: %s\n", target.c_str(), error_text(errno).c_str());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) { run_launcher(argc, argv); }
