#pragma once
// Sets (or removes) an environment variable while the value lives, then restores the old value.
#include <cstdlib>
#include <optional>
#include <string>

namespace brisquel::test {

struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;

  ScopedEnv(std::string n, std::optional<std::string> value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    if (old)
      setenv(name.c_str(), old->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
};

}  // namespace brisquel::test
