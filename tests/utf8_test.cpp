/*
 * Checks UTF-8 decoding one sequence at a time, encoding by round trip, and ASCII-only
 * lowercasing. decode takes the position by reference and moves it past what it consumed, even on
 * failure, so a caller looping over bad input still makes progress.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace utf8 = brisquel::utf8;

TEST(Utf8, DecodesWellFormedAndSkipsMaximalSubpartsOfIllFormed) {
  const struct {
    std::string_view bytes;
    std::optional<char32_t> cp;
    // How far decode must move the index, in bytes, for valid and invalid input alike.
    size_t advance;
  } rows[] = {
      {"A", U'A', 1},
      {"\xC3\xA9", U'\u00E9', 2},
      {"\xE2\x82\xAC", U'\u20AC', 3},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
      {"\xC0\xAF", std::nullopt, 1},          // overlong lead byte
      {"\xE0\x80\xAF", std::nullopt, 1},      // overlong three-byte form
      {"\xED\xA0\x80", std::nullopt, 1},      // surrogate
      {"\xF4\x90\x80\x80", std::nullopt, 1},  // beyond U+10FFFF
      {"\xF5\x80", std::nullopt, 1},
      {"\x80", std::nullopt, 1},          // lone continuation byte
      {"\xE2\x82", std::nullopt, 2},      // cut short: the whole valid prefix
      {"\xE2\x82\x41", std::nullopt, 2},  // broken by an ASCII byte, which is not swallowed
      {"\xF0\x9F\x98", std::nullopt, 3},
  };
  for (const auto& r : rows) {
    size_t i = 0;
    EXPECT_EQ(utf8::decode(r.bytes, i), r.cp) << testing::PrintToString(std::string(r.bytes));
    EXPECT_EQ(i, r.advance) << testing::PrintToString(std::string(r.bytes));
  }
  // These values sit at the edges of the one- to four-byte forms. U+FFFD must come back as a real
  // code point, distinct from the nullopt that signals bad input.
  for (char32_t cp : {U'\0', U'\x7F', U'\x80', U'\u07FF', U'\u0800', U'\uFFFD', U'\U00010000', U'\U0010FFFF'}) {
    std::string out;
    utf8::append(out, cp);
    size_t i = 0;
    EXPECT_EQ(utf8::decode(out, i), cp);
    EXPECT_EQ(i, out.size());
  }
}

TEST(Utf8, AsciiLowerTouchesOnlyAsciiLetters) {
  // Multi-byte letters and the invalid byte 0xFF must pass through unchanged.
  EXPECT_EQ(brisquel::text::ascii_lower("JPEG.Png-ÀÉ_İ\xFF"), "jpeg.png-ÀÉ_İ\xFF");
  EXPECT_EQ(brisquel::text::ascii_lower(""), "");
}
