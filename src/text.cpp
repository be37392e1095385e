/*
 * Repairs, trims and splits UTF-8 text and puts system errors into words. Repairing checks each
 * sequence strictly, while trimming and splitting decode without checks and so expect valid text.
 * Those functions return views into the caller's buffer, which must outlive them.
 */
#include "text.hpp"

#include <cstring>

namespace brisquel::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 with `bad` set to the length of the
// maximal invalid subpart to replace.
size_t valid_sequence(std::string_view s, size_t& bad) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  bad = 1;
  if (c < 0x80) return 1;
  size_t need;
  // Only the byte after the lead has a narrower range: E0 and F0 bar overlong forms, ED bars
  // surrogates and F4 bars values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) return 0;
    const unsigned char x = b(i);
    if (x < lo || x > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
    // The bytes accepted so far form the subpart: E2 82 41 leaves bad at 2, so one replacement
    // stands for E2 82, and 41 is kept.
    bad = i + 1;
  }
  return need + 1;
}

// Decodes one UTF-8 code point of valid text at `i`, advancing `i`.
char32_t decode(std::string_view s, size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
  // The mask keeps the lead byte's payload bits: for C2 A0, 0xC2 & 0x1F = 2, then 2 << 6 | 0x20 =
  // 0xA0.
  char32_t cp = c & (0x3F >> n);
  for (int k = 0; k < n && i + 1 < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[++i]) & 0x3F);
  ++i;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 0;
    const size_t n = valid_sequence(bytes.substr(i), bad);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      // bad is at least 1, so the loop ends for any input.
      i += bad;
    }
  }
  return out;
}

std::string os_error(int errnum) {
  char buf[256];
  // The GNU strerror_r returns the text and may leave buf unused, so only the returned pointer is
  // read.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(errnum) + ")";
}

std::string os_error(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) return os_error(ec.value());
  return ec.message();
}

std::string_view trim(std::string_view s) {
  // Leading: decode forward.
  size_t start = 0;
  while (start < s.size()) {
    size_t j = start;
    if (!is_white_space(decode(s, j))) break;
    start = j;
  }
  s.remove_prefix(start);
  // Trailing: step back to the start of the last code point.
  while (!s.empty()) {
    // Continuation bytes have the form 10xxxxxx; stepping back over them finds the lead byte,
    // where decoding must begin.
    size_t k = s.size() - 1;
    while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    size_t j = k;
    if (!is_white_space(decode(s, j))) break;
    s.remove_suffix(s.size() - k);
  }
  return s;
}

std::string_view first_word(std::string_view s) {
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
  // Without a line feed the text is returned whole, a closing carriage return included.
  if (nl == std::string_view::npos) return s;
  s = s.substr(0, nl);
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

}  // namespace brisquel::text
