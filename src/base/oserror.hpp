#pragma once
// Texts of failed system calls: "<strerror text> (os error N)".
#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace brisquel {

std::string os_error_text(int err);
inline std::string os_error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

// The text told for an exception caught at a call: memory exhaustion as "out of memory", a filesystem or
// system error as the system's text (with the path), never the library's own wording of those.
std::string exception_text(const std::exception& e);

// Writes all of `data` to `fd`, continuing partial and interrupted writes: 0, or the errno of the failure (EIO when
// the system takes no bytes).
int write_fully(int fd, std::string_view data);
// The same with the failure as the system's text.
std::expected<void, std::string> write_all(int fd, std::string_view data);

}  // namespace brisquel
