/*
 * Turns JSON text into generic values and writes values and records back as text. Parsing scans
 * the nesting depth before the library sees the input, and reports failures as text instead of
 * exceptions. On the way out, Writer derives commas and indentation from a stack of member counts,
 * one per open container, and shares the string and number formatting with the free functions. It
 * does not check its callers: they must pair each begin with its end and follow each key with
 * exactly one value.
 */
#include "base/json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "base/utf8.hpp"

namespace brisquel::json {

namespace {

// Shortest round-trip digits of a finite non-zero value, laid out with the exponent rules of the
// reference writer: plain up to `max_int_digits` integer digits, "0.000ddd" while the decimal
// exponent is above `min_exp`, scientific otherwise.
template <class F>
void append_float(std::string& out, F v, int max_int_digits, int min_exp) {
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same value. The
  // scientific form keeps digits and exponent apart: 1234.5 becomes "1.2345e+03".
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  if (!s.empty() && s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const auto epos = s.find('e');
  char digits[32];
  int n = 0;
  for (char c : s.substr(0, epos)) {
    if (c != '.') digits[n++] = c;
  }
  while (n > 1 && digits[n - 1] == '0') --n;
  int exp10 = 0;
  std::string_view es = s.substr(epos + 1);
  // from_chars does not accept the plus sign that to_chars writes in the exponent.
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp10);
  // For 1234.5 the digits are 12345, kk is 4 and k is -1, so the point goes inside: "1234.5". For
  // 100 the digit is 1, kk is 3 and k is 2, so two zeros are appended: "100.0". For 0.0015, kk is
  // -2 and two zeros follow "0.".
  const int kk = exp10 + 1;  // position of the decimal point relative to the digits
  const int k = kk - n;
  const std::string_view d(digits, static_cast<std::size_t>(n));
  if (k >= 0 && kk <= max_int_digits) {
    out += d;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_int_digits) {
    out += d.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += d.substr(static_cast<std::size_t>(kk));
  } else if (kk > min_exp && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d;
  } else {
    out += d.front();
    if (n > 1) {
      out += '.';
      out += d.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

// Strips the exception-class prefix "[json.exception.parse_error.101] " of the library's texts.
std::string library_message(const char* what) {
  std::string_view m(what);
  if (!m.empty() && m.front() == '[') {
    const auto close = m.find("] ");
    if (close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  return std::string(m);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Parsing

Result<Value> parse(std::string_view text) {
  // The library would skip a byte-order mark silently, so it has to be refused before the call.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected value at line 1 column 1"));
  // Refuse deep nesting before the library builds (and later recursively walks) the value.
  int depth = 0;
  // Brackets inside strings must not count as nesting, and an escaped quote must not end the
  // string.
  bool in_string = false, escaped = false;
  // Columns count bytes, not characters.
  std::size_t line = 1, column = 0;
  for (char c : text) {
    ++column;
    if (c == '\n') {
      ++line;
      column = 0;
    }
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth)
        return std::unexpected(fmt::format("recursion limit exceeded at line {} column {}", line, column));
    } else if ((c == ']' || c == '}') && depth > 0) {
      // An unmatched closer leaves the depth at zero; the library reports it as an error.
      --depth;
    }
  }
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const Value::exception& e) {
    // The library's exceptions derive from std::exception, so this handler has to come first for
    // the prefix to be stripped.
    return std::unexpected(library_message(e.what()));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// ---------------------------------------------------------------------------------------------
// Text

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (!utf8::decode(bytes, i)) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t start = i;
    // The loop relies on decode moving i forward even when it fails.
    if (utf8::decode(bytes, i))
      out.append(bytes.substr(start, i - start));
    else
      out += utf8::kReplacement;
  }
  return out;
}

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Where char is signed, bytes from 0x80 up would be negative and miss the test below.
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      const std::size_t start = i;
      if (utf8::decode(s, i))
        out.append(s.substr(start, i - start));
      else
        out += utf8::kReplacement;
      continue;
    }
    // Only the ASCII path steps i here, since decode has already moved it for the others.
    ++i;
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
        } else {
          out += static_cast<char>(b);
        }
    }
  }
  out += '"';
}

// Doubles stay plain from 1e-5 up to 16 integer digits, so 1e16 and 1e-6 turn scientific. Floats
// stay plain from 1e-6 up to 13 integer digits.
void append_f64(std::string& out, double d) { append_float(out, d, 16, -5); }
void append_f32(std::string& out, float f) { append_float(out, f, 13, -6); }

std::string format_f64(double d) {
  std::string s;
  append_f64(s, d);
  return s;
}

std::string format_f32(float f) {
  std::string s;
  append_f32(s, f);
  return s;
}

// Widening to double is exact, but the value then prints in the double layout: 0.1f comes out as
// 0.10000000149011612, where format_f32 gives 0.1.
Value f32_value(float f) { return std::isfinite(f) ? Value(static_cast<double>(f)) : Value(nullptr); }
Value f64_value(double d) { return std::isfinite(d) ? Value(d) : Value(nullptr); }

// ---------------------------------------------------------------------------------------------
// Writer

Writer::Writer(std::string& out, Style style, int indent_unit, int base_level)
    : out_(out), style_(style), indent_unit_(indent_unit), base_level_(base_level) {}

void Writer::newline_indent(std::size_t level) {
  out_ += '\n';
  // The base level shifts lines for text placed inside a deeper document: base 1, level 2 and unit
  // 2 give 6 spaces.
  out_.append((static_cast<std::size_t>(base_level_) + level) * static_cast<std::size_t>(indent_unit_), ' ');
}

void Writer::before_value() {
  // key has already written the separator and counted the member, so its value only clears the
  // flag. Doing both again would put a comma after the colon.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value has no container, hence no separator.
  if (counts_.empty()) return;
  if (counts_.back() > 0) out_ += ',';
  if (style_ == Style::Pretty) newline_indent(counts_.size());
  ++counts_.back();
}

Writer& Writer::key(std::string_view k) {
  if (!counts_.empty()) {
    if (counts_.back() > 0) out_ += ',';
    if (style_ == Style::Pretty) newline_indent(counts_.size());
    ++counts_.back();
  }
  append_quoted(out_, k);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  counts_.push_back(0);
  return *this;
}

Writer& Writer::end_object() {
  // The count is read before the pop. An empty object closes as "{}", and otherwise the brace is
  // indented by the outer depth, in line with its opening line.
  const std::size_t n = counts_.empty() ? 0 : counts_.back();
  if (!counts_.empty()) counts_.pop_back();
  if (n > 0 && style_ == Style::Pretty) newline_indent(counts_.size());
  out_ += '}';
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  counts_.push_back(0);
  return *this;
}

Writer& Writer::end_array() {
  const std::size_t n = counts_.empty() ? 0 : counts_.back();
  if (!counts_.empty()) counts_.pop_back();
  if (n > 0 && style_ == Style::Pretty) newline_indent(counts_.size());
  out_ += ']';
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::value(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::value(std::string_view s) {
  before_value();
  append_quoted(out_, s);
  return *this;
}

Writer& Writer::value(float f) {
  // This test comes before before_value because null calls it too; the other order would write the
  // separator twice.
  if (!std::isfinite(f)) return null();
  before_value();
  append_f32(out_, f);
  return *this;
}

Writer& Writer::value(double d) {
  if (!std::isfinite(d)) return null();
  before_value();
  append_f64(out_, d);
  return *this;
}

Writer& Writer::int_value(std::int64_t n) {
  before_value();
  // The longest 64-bit number takes 20 characters, sign included.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::uint_value(std::uint64_t n) {
  before_value();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::value(const std::vector<std::string>& list) {
  begin_array();
  for (const auto& s : list) value(std::string_view(s));
  return end_array();
}

Writer& Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return null();
    case Value::value_t::boolean:
      return value(v.get<bool>());
    case Value::value_t::number_integer:
      return int_value(v.get<std::int64_t>());
    // Unsigned numbers have their own path so that values above the signed maximum, such as
    // 18446744073709551615, keep their digits.
    case Value::value_t::number_unsigned:
      return uint_value(v.get<std::uint64_t>());
    case Value::value_t::number_float:
      return value(v.get<double>());
    case Value::value_t::string:
      return value(std::string_view(v.get_ref<const std::string&>()));
    case Value::value_t::array:
      begin_array();
      for (const auto& e : v) value(e);
      return end_array();
    case Value::value_t::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        value(it.value());
      }
      return end_object();
    case Value::value_t::binary:
      // JSON has no binary type, so the bytes 0x00 0xff are written as [0,255].
      begin_array();
      for (auto b : v.get_binary()) uint_value(b);
      return end_array();
  }
  return null();
}

std::string to_compact(const Value& v) {
  std::string out;
  // The temporary writer holds a reference to out, so the text remains after the writer is gone.
  Writer(out, Style::Compact).value(v);
  return out;
}

std::string to_pretty(const Value& v, int indent_unit) {
  std::string out;
  Writer(out, Style::Pretty, indent_unit).value(v);
  return out;
}

}  // namespace brisquel::json
