/*
 * Cuts, escapes and encodes strings. The trimming and word helpers walk UTF-8 one code point at a
 * time through a shared decoder and return views into the caller's buffer, so a result is valid
 * only as long as that buffer. Functions that change bytes build a new string or vector instead.
 * Encoding and decoding Base64 read one alphabet table, so both directions agree on the digits.
 */
#include "base/text.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace brisquel::text {
namespace {

// Decodes the code point at `i`, advancing `i`; an ill-formed sequence counts as U+FFFD.
char32_t decode(std::string_view s, size_t& i) { return utf8::decode(s, i).value_or(U'\uFFFD'); }

// Ill-formed bytes arrive here as U+FFFD, which is not in the list, so they stop a trim and stay
// inside a word.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim(std::string_view s) {
  // Leading: decode forward.
  size_t start = 0;
  // `start` moves only after the code point at it has proved to be white space. Text that is all
  // white space ends up empty here and skips the second loop.
  while (start < s.size()) {
    size_t j = start;
    if (!is_white_space(decode(s, j))) break;
    start = j;
  }
  s.remove_prefix(start);
  // Trailing: step back to the start of the last code point.
  while (!s.empty()) {
    // Bytes of the form 10xxxxxx continue a code point: for E2 80 83 (U+2003) `k` goes back to E2,
    // and all three bytes are removed together.
    size_t k = s.size() - 1;
    while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    size_t j = k;
    if (!is_white_space(decode(s, j))) break;
    s.remove_suffix(s.size() - k);
  }
  return s;
}

std::string_view first_word(std::string_view s) {
  // Without this, leading white space would end the loop at once and give an empty word.
  s = trim(s);
  size_t end = 0;
  while (end < s.size()) {
    size_t j = end;
    if (is_white_space(decode(s, j))) break;
    end = j;
  }
  return s.substr(0, end);
}

std::string_view first_line(std::string_view s) {
  const auto nl = s.find('\n');
  // Text without a line feed comes back as it is, a final carriage return included.
  if (nl == std::string_view::npos) return s;
  s = s.substr(0, nl);
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

std::string printable(std::string_view bytes) {
  const std::string text = json::utf8_lossy(bytes);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const char32_t c = decode(text, i);
    // Line feeds and tabs count as control characters too, so a line feed comes out as the four
    // characters \x0a.
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if (c >= 0x80 && c <= 0x9F) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out.append(text, start, i - start);
    }
  }
  return out;
}

namespace {
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) {
  // The length is rounded up to whole groups, and the '=' fill is the padding wherever no digit is
  // written later.
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* o = out.data();
  const uint8_t* in = bytes.data();
  const size_t whole = bytes.size() / 3;
  for (size_t g = 0; g < whole; ++g, in += 3, o += 4) {
    const uint32_t v = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
    o[0] = kBase64Alphabet[v >> 18];
    o[1] = kBase64Alphabet[(v >> 12) & 63];
    o[2] = kBase64Alphabet[(v >> 6) & 63];
    o[3] = kBase64Alphabet[v & 63];
  }
  const size_t rest = bytes.size() - whole * 3;
  if (rest > 0) {
    // Absent bytes count as zero bits: the single byte 4D gives v = 4D0000, digits 19 and 16, and
    // the text "TQ==".
    const uint32_t v = (uint32_t{in[0]} << 16) | (rest == 2 ? uint32_t{in[1]} << 8 : 0u);
    o[0] = kBase64Alphabet[(v >> 18) & 63];
    o[1] = kBase64Alphabet[(v >> 12) & 63];
    if (rest == 2) o[2] = kBase64Alphabet[(v >> 6) & 63];
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::expected<std::vector<uint8_t>, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(std::string("Base64 length is not a multiple of 4"));
  // The view leaves out the array's final NUL, so a NUL in the text is rejected like other foreign
  // characters.
  const std::string_view alphabet(kBase64Alphabet);
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=') {
      // Padding: one or two "=" that end the text.
      if (i + 2 < text.size() || text.find_first_not_of('=', i) != std::string_view::npos)
        return std::unexpected(std::string("Base64 padding inside the text"));
      break;
    }
    const size_t v = alphabet.find(text[i]);
    if (v == std::string_view::npos) return std::unexpected(std::string("not a Base64 character"));
    // Bits already written out may shift off the top, since the cast below keeps only the low
    // eight. For "TQ==", 19 and 16 make 1232 with 12 bits held, and 1232 >> 4 is 77, the byte 4D.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

}  // namespace brisquel::text
