#pragma once
// UTF-8 code points: the one decoder and encoder of the program.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brisquel::utf8 {

// Decodes the code point at `i` (i < s.size()) and advances past it. An ill-formed sequence (overlong, a
// surrogate, beyond U+10FFFF, cut short) gives nothing and advances past its maximal subpart, at least one byte.
std::optional<char32_t> decode(std::string_view s, std::size_t& i);

// Appends the UTF-8 form of a code point.
void append(std::string& out, char32_t c);

// U+FFFD, what an ill-formed sequence is shown as.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace brisquel::utf8
