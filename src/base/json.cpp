#include "base/json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "base/utf8.hpp"

namespace brisquel::json {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Characters the debug escaping shows as \u{..}: controls, format characters, separators other
// than the space, private use, noncharacters and the common combining marks. An approximation of
// the full Unicode tables that covers what shows up in practice.
bool debug_escaped(char32_t c) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kRanges[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},        {0x300, 0x36F},   {0x483, 0x489},     {0x591, 0x5BD},
      {0x600, 0x605},     {0x61C, 0x61C},      {0x6DD, 0x6DD},   {0x70F, 0x70F},     {0x1680, 0x1680},
      {0x180E, 0x180E},   {0x1AB0, 0x1AFF},    {0x1DC0, 0x1DFF}, {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x206F},   {0x20D0, 0x20FF},    {0x3000, 0x3000}, {0xD800, 0xF8FF},   {0xFE00, 0xFE0F},
      {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},    {0xFFF0, 0xFFFB}, {0x110BD, 0x110BD}, {0x1D173, 0x1D17A},
      {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
  };
  if ((c & 0xFFFE) == 0xFFFE) return true;  // noncharacters U+xFFFE, U+xFFFF
  for (const auto& r : kRanges) {
    if (c >= r.lo && c <= r.hi) return true;
  }
  return false;
}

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
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp10);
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
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected value at line 1 column 1"));
  // Refuse deep nesting before the library builds (and later recursively walks) the value.
  int depth = 0;
  bool in_string = false, escaped = false;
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
      --depth;
    }
  }
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const Value::exception& e) {
    return std::unexpected(library_message(e.what()));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// ---------------------------------------------------------------------------------------------
// Error texts

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = utf8::decode(s, i);
    if (!c) {
      out += kReplacement;
      continue;
    }
    switch (*c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (*c < 0x20 || *c == 0x7F || (*c >= 0x80 && debug_escaped(*c))) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*c));
        } else {
          utf8::append(out, *c);
        }
    }
  }
  out += '"';
  return out;
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Value::value_t::number_float: {
      const double d = v.get<double>();
      if (std::isnan(d)) return "floating point `NaN`";
      if (std::isinf(d)) return d > 0 ? "floating point `inf`" : "floating point `-inf`";
      return "floating point `" + format_f64(d) + "`";
    }
    case Value::value_t::string:
      return "string " + debug_quote(v.get_ref<const std::string&>());
    case Value::value_t::array:
    case Value::value_t::binary:
      return "sequence";
    case Value::value_t::object:
      return "map";
    case Value::value_t::discarded:
      break;
  }
  return "null";
}

std::string invalid_type(const Value& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}
std::string invalid_value(std::string_view found_description, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found_description, expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string unknown_variant(std::string_view found, std::span<const std::string_view> names) {
  std::string out = fmt::format("unknown variant `{}`, ", found);
  if (names.empty()) {
    out += "there are no variants";
  } else if (names.size() == 1) {
    out += fmt::format("expected `{}`", names[0]);
  } else if (names.size() == 2) {
    out += fmt::format("expected `{}` or `{}`", names[0], names[1]);
  } else {
    out += "expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out += ", ";
      out += fmt::format("`{}`", names[i]);
    }
  }
  return out;
}

namespace detail {
std::string struct_expectation(std::string_view name) { return fmt::format("struct {}", name); }
std::string struct_length_expectation(std::string_view name, std::size_t count) {
  return fmt::format("struct {} with {} elements", name, count);
}
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Member rules

Result<bool> bool_from_json(const Value& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, kExpectBool));
  return v.get<bool>();
}

Result<std::string> string_from_json(const Value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, kExpectString));
  return v.get<std::string>();
}

Result<std::vector<std::string>> strings_from_json_array(const Value& v) {
  return vector_from_json(v, string_from_json);
}

namespace {
// An integer member of at most `max`: unsigned and signed integers in range pass, others are
// invalid values; floats and non-numbers are invalid types.
Result<std::uint64_t> unsigned_from_json(const Value& v, std::uint64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) return std::unexpected(invalid_value(describe(v), expected));
    return n;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > max) return std::unexpected(invalid_value(describe(v), expected));
    return static_cast<std::uint64_t>(n);
  }
  return std::unexpected(invalid_type(v, expected));
}
}  // namespace

Result<std::uint8_t> uint8_from_json_number(const Value& v) {
  auto r = unsigned_from_json(v, 255, kExpectU8);
  if (!r) return std::unexpected(std::move(r.error()));
  return static_cast<std::uint8_t>(*r);
}

Result<std::uint32_t> uint32_from_json_number(const Value& v) {
  auto r = unsigned_from_json(v, 4294967295u, kExpectU32);
  if (!r) return std::unexpected(std::move(r.error()));
  return static_cast<std::uint32_t>(*r);
}

Result<std::uint64_t> uint64_from_json_number(const Value& v) {
  return unsigned_from_json(v, std::numeric_limits<std::uint64_t>::max(), kExpectU64);
}

Result<std::int64_t> int64_from_json_number(const Value& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(invalid_value(describe(v), kExpectI64));
    }
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::unexpected(invalid_type(v, kExpectI64));
}

float to_f32(double d) {
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  const double mag = std::fabs(d);
  // Halfway between FLT_MAX and the next power of two: from there on, rounding gives infinity.
  constexpr double kOverflow = 0x1.ffffffp+127;
  if (mag >= kOverflow) return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  if (mag > std::numeric_limits<float>::max())
    return d > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
  return static_cast<float>(d);
}

Result<float> float32_from_json_number(const Value& v) {
  if (v.is_number_unsigned()) return static_cast<float>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<float>(v.get<std::int64_t>());
  if (v.is_number_float()) return to_f32(v.get<double>());
  return std::unexpected(invalid_type(v, kExpectF32));
}

Result<double> float64_from_json_number(const Value& v) {
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  if (v.is_number_float()) return v.get<double>();
  return std::unexpected(invalid_type(v, kExpectF64));
}

Result<std::size_t> variant_from_json(const Value& v, std::span<const std::string_view> names) {
  auto find = [&](const std::string& name) -> Result<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::unexpected(unknown_variant(name, names));
  };
  if (v.is_string()) return find(v.get_ref<const std::string&>());
  if (v.is_object()) {
    if (v.size() != 1) return std::unexpected(invalid_value("map", "map with a single key"));
    const auto it = v.begin();
    auto idx = find(it.key());
    if (!idx) return idx;
    if (!it.value().is_null()) return std::unexpected(invalid_type(it.value(), "unit"));
    return idx;
  }
  return std::unexpected(invalid_type(v, "string or map"));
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
    if (utf8::decode(bytes, i))
      out.append(bytes.substr(start, i - start));
    else
      out += kReplacement;
  }
  return out;
}

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      const std::size_t start = i;
      if (utf8::decode(s, i))
        out.append(s.substr(start, i - start));
      else
        out += kReplacement;
      continue;
    }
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

Value f32_value(float f) { return std::isfinite(f) ? Value(static_cast<double>(f)) : Value(nullptr); }
Value f64_value(double d) { return std::isfinite(d) ? Value(d) : Value(nullptr); }

// ---------------------------------------------------------------------------------------------
// Writer

Writer::Writer(std::string& out, Style style, int indent_unit, int base_level)
    : out_(out), style_(style), indent_unit_(indent_unit), base_level_(base_level) {}

void Writer::newline_indent(std::size_t level) {
  out_ += '\n';
  out_.append((static_cast<std::size_t>(base_level_) + level) * static_cast<std::size_t>(indent_unit_), ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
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
      begin_array();
      for (auto b : v.get_binary()) uint_value(b);
      return end_array();
  }
  return null();
}

std::string to_compact(const Value& v) {
  std::string out;
  Writer(out, Style::Compact).value(v);
  return out;
}

std::string to_pretty(const Value& v, int indent_unit) {
  std::string out;
  Writer(out, Style::Pretty, indent_unit).value(v);
  return out;
}

}  // namespace brisquel::json
