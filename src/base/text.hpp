#pragma once
// Small text helpers: trimming and splitting of tool output, Base64, text safe for a terminal.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brisquel::text {

// Removes Unicode white space (ASCII blanks, NEL, NBSP, the U+2000 range, ...) at both ends of UTF-8 text.
std::string_view trim(std::string_view s);

// The first run of characters that are not white space (empty when there is none).
std::string_view first_word(std::string_view s);

// The text up to its first line feed, without the line feed and without one carriage return before it.
std::string_view first_line(std::string_view s);

// Text safe to print on a terminal: bytes that are not UTF-8 become U+FFFD, and control characters (C0, DEL and
// C1, which clear screens or retitle windows) become visible escapes such as "\x1b" and "\u009b".
std::string printable(std::string_view bytes);
// The text with A-Z turned into a-z; every other byte (UTF-8 included) unchanged, whatever the locale.
std::string ascii_lower(std::string_view s);

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_encode(std::span<const uint8_t> bytes);
// The bytes of standard Base64 text; an error for a length not a multiple of 4, padding inside the text or any
// character outside the alphabet.
std::expected<std::vector<uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace brisquel::text
