#include "oserror.hpp"

#include <cstring>

namespace brisquel {

std::string os_error_text(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);  // GNU variant returns the text
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

}  // namespace brisquel
