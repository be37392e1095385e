/*
 * Generates a small C source for each recipe and compiles the batch in waves, each holding the
 * libraries whose dependencies are already built. The linker needs those dependencies as files in
 * the same folder, so a wave must finish before the next begins. Compilers within one wave run at
 * the same time. Any failure throws and leaves the libraries built so far in place.
 */
#include "support/shared_library.hpp"

#include <fstream>
#include <set>
#include <stdexcept>

#include "base/process.hpp"

namespace brisquel::test {
namespace {

process::Command compile_command(const std::filesystem::path& cc, const std::filesystem::path& dir,
                                 const SharedLibraryRecipe& library) {
  const auto source = dir / (library.soname + ".c");
  {
    std::ofstream f(source);
    // A symbol a that needs b and c gets prototypes for both and the body return 1 + b() + c().
    for (const auto& [lib, sym] : library.needed) f << "int " << sym << "(void);\n";
    f << "int " << library.symbol << "(void) { return 1";
    for (const auto& [lib, sym] : library.needed) f << " + " << sym << "()";
    f << "; }\n";
  }
  process::Command cmd;
  cmd.program = cc;
  // Turning off as-needed linking records every listed dependency, even one the linker would
  // consider unused.
  cmd.args = {"-shared",
              "-fPIC",
              "-O0",
              "-Wl,-soname," + library.soname,
              "-Wl,--no-as-needed",
              "-o",
              (dir / library.soname).string(),
              source.string(),
              "-L" + dir.string()};
  // The colon form looks for this exact file name, so a soname need not follow the lib*.so
  // pattern.
  for (const auto& [lib, sym] : library.needed) cmd.args.push_back("-l:" + lib);
  return cmd;
}

}  // namespace

void compile_shared_libraries(const std::filesystem::path& dir, const std::vector<SharedLibraryRecipe>& recipes) {
  auto cc = process::find_in_path("cc");
  if (!cc) throw std::runtime_error("no C compiler on PATH");
  std::set<std::string> built;
  std::vector<const SharedLibraryRecipe*> pending;
  for (const auto& s : recipes) pending.push_back(&s);
  while (!pending.empty()) {
    std::vector<const SharedLibraryRecipe*> wave, later;
    for (const auto* s : pending) {
      bool ready = true;
      // `built` grows only after a whole wave has finished, so a library never shares a wave with
      // one it needs.
      for (const auto& [lib, sym] : s->needed) ready = ready && built.count(lib) > 0;
      (ready ? wave : later).push_back(s);
    }
    // If nothing is ready, no later round could change that: a needing b while b needs a would
    // otherwise loop forever.
    if (wave.empty()) throw std::runtime_error("shared library dependencies form a cycle or are missing");
    std::vector<process::Child> children;
    for (const auto* s : wave) {
      auto child = process::spawn(compile_command(*cc, dir, *s));
      if (!child) throw std::runtime_error(child.error());
      children.push_back(std::move(*child));
    }
    // All compilers of the wave are already running, so waiting for them in order does not
    // serialise the work.
    for (size_t i = 0; i < wave.size(); ++i) {
      auto r = process::finish(children[i], {});
      if (!r || !r->success()) {
        throw std::runtime_error("compiling " + wave[i]->soname + " failed: " + (r ? r->stderr_text : r.error()));
      }
      // The source is removed only after success, so a failed library's .c file stays in `dir`.
      std::filesystem::remove(dir / (wave[i]->soname + ".c"));
      built.insert(wave[i]->soname);
    }
    pending = later;
  }
}

}  // namespace brisquel::test
