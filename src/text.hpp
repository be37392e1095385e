#pragma once
// Small text helpers: trimming and splitting of tool output, Base64.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brisquel::text {

// Removes Unicode white space (ASCII blanks, NEL, NBSP, the U+2000 range, ...) at both ends of UTF-8 text.
std::string_view trim(std::string_view s);

// The first run of characters that are not white space (empty when there is none).
std::string_view first_word(std::string_view s);

// The text up to its first line feed, without the line feed and without one carriage return before it.
std::string_view first_line(std::string_view s);

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_encode(std::span<const uint8_t> bytes);

}  // namespace brisquel::text
