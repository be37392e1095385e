#pragma once
// Small text helpers shared by the modules: lossy UTF-8 and system error texts.
#include <string>
#include <string_view>
#include <system_error>

namespace brisquel::text {

// The bytes as UTF-8, every invalid sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);

// A failing system call's text: the system's description followed by " (os error N)".
std::string os_error(int errnum);
std::string os_error(const std::error_code& ec);

// Removes Unicode white space (ASCII blanks, NEL, NBSP, the U+2000 range, ...) at both ends of UTF-8 text.
std::string_view trim(std::string_view s);

// The first run of characters that are not white space (empty when there is none).
std::string_view first_word(std::string_view s);

// The text up to its first line feed, without the line feed and without one carriage return before it.
std::string_view first_line(std::string_view s);

}  // namespace brisquel::text
