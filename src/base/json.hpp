#pragma once
// JSON: parsing into a generic value, the record reading rules with their error texts,
// and our own text writer (compact, pretty, generic value with sorted keys).
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace brisquel::json {

// Objects keep their keys in ascending byte order (std::map of std::string).
using Value = nlohmann::json;
template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

// ---------------------------------------------------------------------------------------------
// Parsing

// Deepest nesting of arrays and objects that `parse` accepts; one level more is refused.
inline constexpr int kMaxDepth = 127;

// Parses one JSON document (RFC 8259, UTF-8). A key written twice keeps its last value;
// numbers without fraction or exponent that fit 64 bits are integers, all others doubles;
// numbers beyond the double range, a byte-order mark, trailing text and nesting deeper than
// kMaxDepth are errors. The error text names the line and column.
Result<Value> parse(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Error texts of the readers

// How an error text shows a value: null, boolean `true`, integer `-1`, floating point `90.0`,
// string "x" (debug escaping), sequence, map.
std::string describe(const Value& found);
// A text between double quotes with debug escaping (\" \\ \t \r \n \0, \u{1f} for other controls
// and non-printable characters, everything else raw).
std::string debug_quote(std::string_view s);

std::string invalid_type(const Value& found, std::string_view expected);
std::string invalid_value(std::string_view found_description, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
// "unknown variant `v`, expected `a` or `b`" / "expected one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view found, std::span<const std::string_view> names);

// Expectation texts that several readers share.
inline constexpr std::string_view kExpectBool = "a boolean";
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectSequence = "a sequence";
inline constexpr std::string_view kExpectFewer = "fewer elements in array";
inline constexpr std::string_view kExpectU8 = "u8";
inline constexpr std::string_view kExpectU32 = "u32";
inline constexpr std::string_view kExpectU64 = "u64";
inline constexpr std::string_view kExpectI64 = "i64";
inline constexpr std::string_view kExpectF32 = "f32";
inline constexpr std::string_view kExpectF64 = "f64";

// ---------------------------------------------------------------------------------------------
// Member rules

Result<bool> bool_from_json(const Value& v);
Result<std::string> string_from_json(const Value& v);
// An array of strings.
Result<std::vector<std::string>> strings_from_json_array(const Value& v);
// Integers only (a number with fraction or exponent is refused even when whole); out of range
// is "invalid value: integer `N`, expected u8".
Result<std::uint8_t> uint8_from_json_number(const Value& v);
Result<std::uint32_t> uint32_from_json_number(const Value& v);
Result<std::uint64_t> uint64_from_json_number(const Value& v);
Result<std::int64_t> int64_from_json_number(const Value& v);
// Any number, to the nearest float through a double; beyond the float range it is infinite.
Result<float> float32_from_json_number(const Value& v);
Result<double> float64_from_json_number(const Value& v);

// Double to float without undefined behaviour: rounds to nearest, overflows to +-inf.
float to_f32(double d);

// An enumeration given as one of `names` ("png") or as an object with that single key and the
// value null ({"png":null}); returns the index of the name.
Result<std::size_t> variant_from_json(const Value& v, std::span<const std::string_view> names);

// Reads an optional member: null is absent, anything else goes through `read`.
template <class F>
auto optional_from_json(const Value& v, F&& read)
    -> Result<std::optional<typename std::invoke_result_t<F, const Value&>::value_type>> {
  if (v.is_null()) return std::nullopt;
  auto r = read(v);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional(std::move(*r));
}

// Reads every element of an array with `read`; a non-array fails expecting "a sequence".
template <class F>
auto vector_from_json(const Value& v, F&& read)
    -> Result<std::vector<typename std::invoke_result_t<F, const Value&>::value_type>> {
  using T = typename std::invoke_result_t<F, const Value&>::value_type;
  if (!v.is_array()) return std::unexpected(invalid_type(v, kExpectSequence));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto r = read(e);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Records: a table of fields drives both forms.
//
//   object form: keys visited in ascending byte order, unknown keys skipped, the first failing
//                value ends the read, then required fields are checked in declared order;
//   array form:  element i is field i; a short array fails "invalid length i, expected struct
//                Name with N elements" unless the missing fields all have defaults; a long one
//                fails "invalid length n, expected fewer elements in array".

enum class Presence {
  Required,   // missing key fails; null is read by the field's rule (and fails)
  Defaulted,  // missing key keeps the record's initial value; null is read by the rule
  Optional,   // missing key or null is absent; an array form still needs the element
};

template <class R>
struct Field {
  std::string_view key;
  Presence presence;
  Status (*read)(R& record, const Value& v);
};

namespace detail {
template <class M>
struct member_traits;
template <class R, class T>
struct member_traits<T R::*> {
  using record = R;
  using type = T;
};
}  // namespace detail

// A field stored in `Member` and read by `Reader` (a function Value -> Result<T>).
// For std::optional members the reader gives the inner value and null means absent.
template <auto Member, auto Reader>
constexpr auto field(std::string_view key, Presence presence) {
  using R = typename detail::member_traits<decltype(Member)>::record;
  return Field<R>{key, presence, [](R& r, const Value& v) -> Status {
                    auto res = Reader(v);
                    if (!res) return std::unexpected(std::move(res.error()));
                    r.*Member = std::move(*res);
                    return {};
                  }};
}

// Key matcher: the index of the field a key names, or std::nullopt to skip the key.
using KeyMatcher = std::optional<std::size_t> (*)(std::string_view key);

namespace detail {
std::string struct_expectation(std::string_view name);
std::string struct_length_expectation(std::string_view name, std::size_t count);
}  // namespace detail

// Reads record `name` from an object or an array by `fields`, starting from `initial` (which
// holds the values of Defaulted fields). `match` finds a key's field; by default the key is
// compared with the field keys.
template <class R>
Result<R> read_record(const Value& v, std::string_view name, std::span<const Field<R>> fields, R initial,
                      KeyMatcher match = nullptr) {
  auto read_one = [&](const Field<R>& f, const Value& e) -> Status {
    if (f.presence == Presence::Optional && e.is_null()) return Status{};  // absent
    return f.read(initial, e);
  };
  if (v.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      std::optional<std::size_t> idx;
      if (match) {
        idx = match(key);
      } else {
        for (std::size_t i = 0; i < fields.size(); ++i) {
          if (fields[i].key == key) {
            idx = i;
            break;
          }
        }
      }
      if (!idx || *idx >= fields.size()) continue;
      if (auto st = read_one(fields[*idx], it.value()); !st) return std::unexpected(std::move(st.error()));
      seen[*idx] = true;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].presence == Presence::Required) return std::unexpected(missing_field(fields[i].key));
    }
    return initial;
  }
  if (v.is_array()) {
    const std::size_t n = v.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= n) {
        if (fields[i].presence == Presence::Defaulted) continue;
        return std::unexpected(invalid_length(i, detail::struct_length_expectation(name, fields.size())));
      }
      if (auto st = read_one(fields[i], v[i]); !st) return std::unexpected(std::move(st.error()));
    }
    if (n > fields.size()) return std::unexpected(invalid_length(n, kExpectFewer));
    return initial;
  }
  return std::unexpected(invalid_type(v, detail::struct_expectation(name)));
}

// ---------------------------------------------------------------------------------------------
// Writing

// Shortest text that reads back as the same number, in the layout of the reference writer:
// whole values get ".0", large and small magnitudes an exponent ("1e16", "1.5e-7").
// NaN and infinities are the caller's business (the writer turns them into null).
std::string format_f64(double d);
std::string format_f32(float f);
void append_f64(std::string& out, double d);
void append_f32(std::string& out, float f);

// Appends `s` as a JSON string: \" \\ \b \t \n \f \r, other controls as \u00xx, everything else
// raw UTF-8. Invalid UTF-8 becomes U+FFFD, so the output is always valid JSON.
void append_quoted(std::string& out, std::string_view s);

// The bytes as UTF-8, each maximal invalid subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

enum class Style {
  Compact,  // no whitespace
  Pretty,   // one member or element per line, ": " after keys, "[]" and "{}" when empty
};

// Streaming writer that appends to a text buffer. Records emit their members in declared order:
//   w.begin_object().member("enabled", s.enabled).member("opacity", s.opacity).end_object();
// A float member uses the f32 layout, a double the f64 layout; NaN and infinities become null;
// a std::optional writes null when empty.
class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::Compact, int indent_unit = 2, int base_level = 0);

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);

  Writer& null();
  Writer& value(std::nullptr_t) { return null(); }
  Writer& value(bool b);
  Writer& value(std::string_view s);
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(float f);
  Writer& value(double d);
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Writer& value(T n) {
    if constexpr (std::is_signed_v<T>)
      return int_value(static_cast<std::int64_t>(n));
    else
      return uint_value(static_cast<std::uint64_t>(n));
  }
  template <class T>
  Writer& value(const std::optional<T>& v) {
    return v ? value(*v) : null();
  }
  Writer& value(const std::vector<std::string>& list);
  // A generic value: objects in their (sorted) key order, doubles in the f64 layout.
  Writer& value(const Value& v);

  template <class T>
  Writer& member(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }

  Style style() const { return style_; }
  std::string& buffer() { return out_; }

 private:
  Writer& int_value(std::int64_t n);
  Writer& uint_value(std::uint64_t n);
  void before_value();
  void newline_indent(std::size_t level);

  std::string& out_;
  Style style_;
  int indent_unit_;
  int base_level_;
  std::vector<std::size_t> counts_;  // members written per open container
  bool after_key_ = false;
};

// Text of a generic value. Object keys come in ascending byte order.
std::string to_compact(const Value& v);
std::string to_pretty(const Value& v, int indent_unit = 2);

// The generic value of a float member: the double of the same value, or null for NaN/inf.
Value f32_value(float f);
Value f64_value(double d);

}  // namespace brisquel::json
