#pragma once
// Texts of failed system calls: "<strerror text> (os error N)".
#include <string>
#include <system_error>

namespace brisquel {

std::string os_error_text(int err);
inline std::string os_error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

}  // namespace brisquel
