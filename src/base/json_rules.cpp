// Error texts and the member rules that read typed values out of a parsed document.
#include "base/json.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/utf8.hpp"

namespace brisquel::json {

namespace {

// Characters the debug escaping shows as \u{..}: controls, format characters, separators other
// than the space, private use, noncharacters and the common combining marks. An approximation of
// the full Unicode tables that covers what shows up in practice.
bool debug_escaped(char32_t c) {
  // Both ends belong to the range.
  struct Range {
    char32_t lo, hi;
  };
  // The table is scanned from the start, so its order carries no meaning. It begins at 0x80
  // because debug_quote tests the ASCII controls itself before it calls here.
  static constexpr Range kRanges[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},        {0x300, 0x36F},   {0x483, 0x489},     {0x591, 0x5BD},
      {0x600, 0x605},     {0x61C, 0x61C},      {0x6DD, 0x6DD},   {0x70F, 0x70F},     {0x1680, 0x1680},
      {0x180E, 0x180E},   {0x1AB0, 0x1AFF},    {0x1DC0, 0x1DFF}, {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x206F},   {0x20D0, 0x20FF},    {0x3000, 0x3000}, {0xD800, 0xF8FF},   {0xFE00, 0xFE0F},
      {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},    {0xFFF0, 0xFFFB}, {0x110BD, 0x110BD}, {0x1D173, 0x1D17A},
      {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
  };
  // Clearing the lowest bit and the plane number lets one test cover the last two code points of
  // each plane: 0x1FFFE and 0x1FFFF both become 0xFFFE.
  if ((c & 0xFFFE) == 0xFFFE) return true;  // noncharacters U+xFFFE, U+xFFFF
  for (const auto& r : kRanges) {
    if (c >= r.lo && c <= r.hi) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Error texts

std::string debug_quote(std::string_view s) {
  std::string out;
  // Room for the text and its two quotes. Escapes make the result longer than this, and the string
  // then grows as usual.
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Nothing else in the loop moves i, so the loop ends only because decode advances it, for
    // malformed bytes as well.
    const auto c = utf8::decode(s, i);
    if (!c) {
      // A malformed sequence shows as the replacement text and quoting goes on, so an error
      // message can be built from damaged input too.
      out += utf8::kReplacement;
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
        // The ASCII controls and 0x7F are tested here since the table lacks them. The 0x80 guard
        // spares plain ASCII the table scan.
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
    // Signed and unsigned integers are separate types in the JSON library. Reading each with its
    // own width keeps values above the signed 64-bit maximum from printing as negative.
    case Value::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Value::value_t::number_float: {
      const double d = v.get<double>();
      // NaN and the infinities get fixed words here, so format_f64 is handed finite numbers only.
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
    // Leaves the switch and shares the "null" text below.
    case Value::value_t::discarded:
      break;
  }
  return "null";
}

// For a value of the wrong kind. A value of the right kind but out of range goes to invalid_value
// instead.
std::string invalid_type(const Value& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}
// Takes a finished description, not a Value, so that a caller can name the found thing more
// loosely: variant_from_json passes just "map".
std::string invalid_value(std::string_view found_description, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found_description, expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

// The wording follows the number of names: with a and b it ends "expected `a` or `b`", with a
// third name c it ends "expected one of `a`, `b`, `c`". The found text goes in as it is, without
// the escaping of debug_quote.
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
  // No conversion takes place: the number 1 and the string "true" are both invalid types.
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
  // This test must come before the signed one, because is_number_integer is also true for unsigned
  // values. Read as signed, 9223372036854775808 would turn negative and be refused even where
  // `max` allows it.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) return std::unexpected(invalid_value(describe(v), expected));
    return n;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    // The sign is tested before the cast: -1 cast to unsigned is 18446744073709551615, which would
    // pass when `max` is the full 64-bit range.
    if (n < 0 || static_cast<std::uint64_t>(n) > max) return std::unexpected(invalid_value(describe(v), expected));
    return static_cast<std::uint64_t>(n);
  }
  // A float ends here even when it is whole, so 1.0 is an invalid type and not the integer 1.
  return std::unexpected(invalid_type(v, expected));
}
}  // namespace

Result<std::uint8_t> uint8_from_json_number(const Value& v) {
  auto r = unsigned_from_json(v, 255, kExpectU8);
  if (!r) return std::unexpected(std::move(r.error()));
  // The bound of 255 was checked above, so the narrowing loses nothing; 256 has already failed as
  // an invalid value.
  return static_cast<std::uint8_t>(*r);
}

Result<std::uint32_t> uint32_from_json_number(const Value& v) {
  auto r = unsigned_from_json(v, 4294967295u, kExpectU32);
  if (!r) return std::unexpected(std::move(r.error()));
  return static_cast<std::uint32_t>(*r);
}

Result<std::uint64_t> uint64_from_json_number(const Value& v) {
  // With the whole range as the bound, the upper limit cannot fail. What is left to refuse is
  // negative integers and values that are not integers.
  return unsigned_from_json(v, std::numeric_limits<std::uint64_t>::max(), kExpectU64);
}

Result<std::int64_t> int64_from_json_number(const Value& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    // Compared as unsigned, since the value may not fit the signed type until this test has
    // passed.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(invalid_value(describe(v), kExpectI64));
    }
    return static_cast<std::int64_t>(n);
  }
  // Unsigned values have returned above, so this sees signed ones, and they fit without a check.
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::unexpected(invalid_type(v, kExpectI64));
}

// Rounds a double to float with the edges spelled out, because C++ leaves a cast of a value beyond
// the float range undefined. NaN is handled first since it fails each comparison below, and its
// sign and payload are not kept.
float to_f32(double d) {
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  const double mag = std::fabs(d);
  // Halfway between FLT_MAX and the next power of two: from there on, rounding gives infinity.
  constexpr double kOverflow = 0x1.ffffffp+127;
  // The halfway point itself counts as overflow, as a tie rounds to the even neighbour, which here
  // is infinity.
  if (mag >= kOverflow) return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  // Above the largest float but below halfway, the nearest float is still the largest one, with
  // the sign kept.
  if (mag > std::numeric_limits<float>::max())
    return d > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
  return static_cast<float>(d);
}

Result<float> float32_from_json_number(const Value& v) {
  // Integers go straight to float so that they are rounded once; passing through double could
  // round twice. Precision may be lost without an error: 16777217 becomes 16777216.
  if (v.is_number_unsigned()) return static_cast<float>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<float>(v.get<std::int64_t>());
  if (v.is_number_float()) return to_f32(v.get<double>());
  return std::unexpected(invalid_type(v, kExpectF32));
}

Result<double> float64_from_json_number(const Value& v) {
  // Unsigned comes first for the same reason as in unsigned_from_json. Integers beyond 2^53 may be
  // rounded: 9007199254740993 becomes 9007199254740992.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  if (v.is_number_float()) return v.get<double>();
  return std::unexpected(invalid_type(v, kExpectF64));
}

// Accepts a variant without data as "name" or as {"name": null} and returns its position in
// `names`, so the order of `names` must match whatever the caller indexes with the result.
Result<std::size_t> variant_from_json(const Value& v, std::span<const std::string_view> names) {
  auto find = [&](const std::string& name) -> Result<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The match is exact, including case, and the first of two equal names wins.
      if (names[i] == name) return i;
    }
    return std::unexpected(unknown_variant(name, names));
  };
  if (v.is_string()) return find(v.get_ref<const std::string&>());
  if (v.is_object()) {
    // An empty map names no variant and a larger one is ambiguous. This check also makes it valid
    // to read the first entry below.
    if (v.size() != 1) return std::unexpected(invalid_value("map", "map with a single key"));
    const auto it = v.begin();
    // The key is looked up before its value is checked, so an unknown name is reported ahead of a
    // bad payload. For a known name a, {"a": 1} gives "invalid type: integer `1`, expected unit".
    auto idx = find(it.key());
    if (!idx) return idx;
    if (!it.value().is_null()) return std::unexpected(invalid_type(it.value(), "unit"));
    return idx;
  }
  return std::unexpected(invalid_type(v, "string or map"));
}

}  // namespace brisquel::json
