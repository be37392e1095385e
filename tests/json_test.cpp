/*
 * Checks the JSON layer in both directions: text is parsed into a generic Value, typed readers
 * turn Values into C++ values or error texts, and writers turn values back into text. Two helpers
 * link the steps in the table-driven cases: parsed() supplies the Value, and error_of() reduces a
 * Result to one string, so a table row can hold either OK or the exact error. Errors from the
 * typed readers are compared as whole strings, so rewording one breaks these tests. Some of the
 * later tests join both halves by parsing what the writers produced.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace brisquel::json {
namespace {

// A parse failure is recorded but does not stop the test: the caller gets a default Value, which
// is null, and goes on. One bad row in a table therefore still lets the other rows run, though it
// may add a second failure about null.
Value parsed(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error());
  return v ? *v : Value();
}

// Success becomes the word OK and the value itself is dropped, so tests that care about the value
// must dereference the Result separately.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("OK") : r.error();
}

// ---------------------------------------------------------------------------------------------
// Parsing

TEST(JsonParse, DuplicateKeyKeepsLastValueAndKeysAreSortedByBytes) {
  // The key b appears twice and the later 3 replaces the 1. Order follows raw bytes, not letters:
  // B is 0x42, a is 0x61, z is 0x7A, and the escaped e-acute is stored as the UTF-8 bytes C3 A9,
  // which puts it after z.
  const Value v = parsed(R"({"b":1,"a":2,"b":3,"B":4,"\u00e9":5,"z":6})");
  EXPECT_EQ(v["b"], 3);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b", "z", "\xC3\xA9"}));
}

TEST(JsonParse, NumberKinds) {
  EXPECT_TRUE(parsed("18446744073709551615").is_number_unsigned());
  EXPECT_TRUE(parsed("18446744073709551616").is_number_float());
  EXPECT_TRUE(parsed("-9223372036854775808").is_number_integer());
  EXPECT_TRUE(parsed("-9223372036854775809").is_number_float());
  EXPECT_TRUE(parsed("90.0").is_number_float());
  EXPECT_TRUE(parsed("1e2").is_number_float());
}

TEST(JsonParse, RejectsMalformedInput) {
  // Each entry breaks a different strict rule, among them a trailing comma, a byte order mark, a
  // second value after the first, a raw control byte, a leading zero and a lone surrogate escape.
  // 1e400 is too large for a double and has to fail here rather than turn into infinity.
  for (std::string_view text : {"", "{\"a\":1,}", "\xEF\xBB\xBF{}", "1e400", "-1e400", "[1] 2", "{\"a\" 1}", "\"\xFF\"",
                                "\"a\x01\"", "NaN", "[01]", "\"\\ud800\""}) {
    auto r = parse(text);
    EXPECT_FALSE(r.has_value()) << text;
    if (!r) {
      EXPECT_FALSE(r.error().empty());
    }
  }
}

TEST(JsonParse, ErrorTextHasNoLibraryPrefix) {
  auto r = parse("{\"a\":1,}");
  ASSERT_FALSE(r);
  // The JSON library starts its exception texts with a bracketed tag. The tag must be gone while
  // the position, which helps a user find the mistake, must survive.
  EXPECT_EQ(r.error().find("[json.exception"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("line 1"), std::string::npos) << r.error();
}

TEST(JsonParse, DepthGuard) {
  auto nested = [](int depth, char open, char close) {
    return std::string(static_cast<std::size_t>(depth), open) + std::string(static_cast<std::size_t>(depth), close);
  };
  EXPECT_TRUE(parse(nested(kMaxDepth, '[', ']')).has_value());
  // One bracket more than the limit. The expected text contains the column as a literal, so a
  // change to kMaxDepth also needs a change to the 128 below.
  auto deep = parse(nested(kMaxDepth + 1, '[', ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 128");

  std::string objects;
  // 100000 objects are opened and none is closed, so the text is also incomplete. The depth error
  // has to come first: the guard must stop long before the end of the text, or nesting this deep
  // could exhaust the stack.
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  auto r = parse(objects);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("recursion limit exceeded"), std::string::npos);

  // Brackets inside strings do not count.
  const std::string in_string = "[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]";
  // The string holds 1000 opening brackets, an escaped quote and 1000 opening braces. A depth
  // count that took the escaped quote for the end of the string would see the braces as nesting
  // and refuse valid input.
  EXPECT_TRUE(parse(in_string).has_value());
}

// ---------------------------------------------------------------------------------------------
// Number rules

struct NumberCase {
  const char* input;
  // These three hold what error_of() should give for each target type: OK, or the full error text.
  const char* u8;
  const char* u32;
  const char* i64;
};

TEST(JsonNumbers, IntegerRules) {
  // The rows move outwards through the limits of each type. An integer that does not fit is an
  // invalid value, but a number parsed as a float is an invalid type, even when it is whole. So
  // 9223372036854775808 is still quoted digit for digit, whereas -9223372036854775809 has already
  // become a double and is quoted in its shortest form, -9.223372036854776e18.
  const NumberCase cases[] = {
      {"0", "OK", "OK", "OK"},
      {"255", "OK", "OK", "OK"},
      {"256", "invalid value: integer `256`, expected u8", "OK", "OK"},
      {"-1", "invalid value: integer `-1`, expected u8", "invalid value: integer `-1`, expected u32", "OK"},
      {"-90", "invalid value: integer `-90`, expected u8", "invalid value: integer `-90`, expected u32", "OK"},
      {"4294967295", "invalid value: integer `4294967295`, expected u8", "OK", "OK"},
      {"4294967296", "invalid value: integer `4294967296`, expected u8",
       "invalid value: integer `4294967296`, expected u32", "OK"},
      {"9223372036854775807", "invalid value: integer `9223372036854775807`, expected u8",
       "invalid value: integer `9223372036854775807`, expected u32", "OK"},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected u8",
       "invalid value: integer `9223372036854775808`, expected u32",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"-9223372036854775809", "invalid type: floating point `-9.223372036854776e18`, expected u8",
       "invalid type: floating point `-9.223372036854776e18`, expected u32",
       "invalid type: floating point `-9.223372036854776e18`, expected i64"},
      {"90.0", "invalid type: floating point `90.0`, expected u8", "invalid type: floating point `90.0`, expected u32",
       "invalid type: floating point `90.0`, expected i64"},
      {"1e2", "invalid type: floating point `100.0`, expected u8", "invalid type: floating point `100.0`, expected u32",
       "invalid type: floating point `100.0`, expected i64"},
      {"1.7e12", "invalid type: floating point `1700000000000.0`, expected u8",
       "invalid type: floating point `1700000000000.0`, expected u32",
       "invalid type: floating point `1700000000000.0`, expected i64"},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u8",
       "invalid type: floating point `1.8446744073709552e19`, expected u32",
       "invalid type: floating point `1.8446744073709552e19`, expected i64"},
      {"\"90\"", "invalid type: string \"90\", expected u8", "invalid type: string \"90\", expected u32",
       "invalid type: string \"90\", expected i64"},
      {"true", "invalid type: boolean `true`, expected u8", "invalid type: boolean `true`, expected u32",
       "invalid type: boolean `true`, expected i64"},
      {"null", "invalid type: null, expected u8", "invalid type: null, expected u32",
       "invalid type: null, expected i64"},
      {"[]", "invalid type: sequence, expected u8", "invalid type: sequence, expected u32",
       "invalid type: sequence, expected i64"},
      {"{}", "invalid type: map, expected u8", "invalid type: map, expected u32", "invalid type: map, expected i64"},
  };
  for (const auto& c : cases) {
    // One parsed Value goes through all three readers, so a difference between the columns comes
    // from the reader and not from the parsing.
    const Value v = parsed(c.input);
    EXPECT_EQ(error_of(uint8_from_json_number(v)), c.u8) << c.input;
    EXPECT_EQ(error_of(uint32_from_json_number(v)), c.u32) << c.input;
    EXPECT_EQ(error_of(int64_from_json_number(v)), c.i64) << c.input;
  }
  // The table sees only OK for these inputs, so the values at the edges are compared here to show
  // that nothing was cut off in the conversion.
  EXPECT_EQ(*uint8_from_json_number(parsed("255")), 255);
  EXPECT_EQ(*uint32_from_json_number(parsed("4294967295")), 4294967295u);
  EXPECT_EQ(*int64_from_json_number(parsed("-9223372036854775808")), std::numeric_limits<std::int64_t>::min());
}

TEST(JsonNumbers, FloatRules) {
  // Unlike the integer readers, the float readers take both kinds of number, so 50 and 50.0 give
  // the same result. Strings are refused even if they hold digits.
  EXPECT_EQ(*float32_from_json_number(parsed("50")), 50.0f);
  EXPECT_EQ(*float32_from_json_number(parsed("50.0")), 50.0f);
  EXPECT_EQ(*float32_from_json_number(parsed("-7")), -7.0f);
  EXPECT_EQ(*float32_from_json_number(parsed("0.35")), 0.35f);
  // 1e39 is a valid double but lies above the largest float, about 3.4e38. The reader answers
  // infinity instead of an error, so callers that need a finite value must test for it themselves.
  EXPECT_EQ(*float32_from_json_number(parsed("1e39")), std::numeric_limits<float>::infinity());
  EXPECT_EQ(*float32_from_json_number(parsed("-1e39")), -std::numeric_limits<float>::infinity());
  // A float has 24 significant bits, so 2^64 - 1 cannot be held and rounds up to 2^64, the number
  // on the right.
  EXPECT_EQ(*float32_from_json_number(parsed("18446744073709551615")), 18446744073709551616.0f);
  EXPECT_EQ(error_of(float32_from_json_number(parsed("\"50\""))), "invalid type: string \"50\", expected f32");
  EXPECT_EQ(error_of(float32_from_json_number(parsed("null"))), "invalid type: null, expected f32");
  EXPECT_EQ(*float64_from_json_number(parsed("1200")), 1200.0);
  EXPECT_EQ(*float64_from_json_number(parsed("1200.5")), 1200.5);
  EXPECT_EQ(error_of(float64_from_json_number(parsed("\"1200\""))), "invalid type: string \"1200\", expected f64");
}

TEST(JsonNumbers, ToF32OverflowBoundary) {
  const float inf = std::numeric_limits<float>::infinity();
  const float max = std::numeric_limits<float>::max();
  // This double lies exactly halfway between the largest float, 0x1.fffffep+127, and 2^128.
  // Rounding to even goes up at that point, which means infinity. The next double towards zero is
  // below the halfway mark and must give the largest float.
  EXPECT_EQ(to_f32(0x1.ffffffp+127), inf);
  EXPECT_EQ(to_f32(-0x1.ffffffp+127), -inf);
  EXPECT_EQ(to_f32(std::nextafter(0x1.ffffffp+127, 0.0)), max);
  EXPECT_EQ(to_f32(static_cast<double>(max)), max);
  EXPECT_EQ(to_f32(1e300), inf);
  EXPECT_EQ(to_f32(1e-50), 0.0f);
  // NaN is unequal to everything, itself included, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(to_f32(std::nan(""))));
  EXPECT_EQ(to_f32(0.1), 0.1f);
}

// ---------------------------------------------------------------------------------------------
// Other member rules and enumerations

TEST(JsonMembers, BoolStringAndLists) {
  EXPECT_EQ(error_of(bool_from_json(parsed("null"))), "invalid type: null, expected a boolean");
  EXPECT_EQ(error_of(bool_from_json(parsed("1"))), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(error_of(string_from_json(parsed("5"))), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(*string_from_json(parsed("\"\"")), "");
  EXPECT_EQ(*strings_from_json_array(parsed(R"(["a","b"])")), (std::vector<std::string>{"a", "b"}));
  // The error of the failing element is handed on as it is, without its index or a mention of the
  // list.
  EXPECT_EQ(error_of(strings_from_json_array(parsed(R"(["a",null])"))), "invalid type: null, expected a string");
  EXPECT_EQ(error_of(strings_from_json_array(parsed(R"("a")"))), "invalid type: string \"a\", expected a sequence");
  EXPECT_EQ(error_of(strings_from_json_array(parsed("{}"))), "invalid type: map, expected a sequence");
}

TEST(JsonMembers, Variants) {
  static constexpr std::string_view kThree[] = {"jpeg", "png", "webp"};
  static constexpr std::string_view kTwo[] = {"linear", "radial"};
  struct Case {
    const char* input;
    const char* result;  // index as text, or the error
  };
  // A variant is given either as a bare string or as a map with one key whose value is null. Names
  // are matched with their case. The row with gif and 1 has two faults and shows the order of the
  // checks: the unknown name is reported before the value is looked at.
  const Case cases[] = {
      {R"("png")", "1"},
      {R"({"webp":null})", "2"},
      {R"("JPEG")", "unknown variant `JPEG`, expected one of `jpeg`, `png`, `webp`"},
      {R"({"png":1})", "invalid type: integer `1`, expected unit"},
      {R"({"gif":1})", "unknown variant `gif`, expected one of `jpeg`, `png`, `webp`"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"png":null,"jpeg":null})", "invalid value: map, expected map with a single key"},
      {"3", "invalid type: integer `3`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {R"(["png"])", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    auto r = variant_from_json(parsed(c.input), kThree);
    EXPECT_EQ(r ? std::to_string(*r) : r.error(), c.result) << c.input;
  }
  // With two names the text joins them with "or"; with three, as above, it says "one of" and lists
  // them with commas.
  EXPECT_EQ(error_of(variant_from_json(parsed(R"("conic")"), kTwo)),
            "unknown variant `conic`, expected `linear` or `radial`");
}

TEST(JsonMembers, DescribeStrings) {
  // The literal is split after \x01 and \x7f because the letters that follow, e and f, are hex
  // digits and would be read as part of the escape. The zero byte is added as a std::string, since
  // a plain literal would end at it.
  const std::string tricky =
      "a\"b\\c\td\x01"
      "e\x7f"
      "f\xC3\xA9\xE2\x80\x8Bg" +
      std::string(1, '\0') + "h\r\n'";
  // Quoting for error texts escapes what a reader could not see, such as the zero width space
  // U+200B, but keeps the e-acute and the single quote. The writer's append_quoted() follows other
  // rules and leaves U+200B as it is.
  EXPECT_EQ(describe(Value(tricky)), "string \"a\\\"b\\\\c\\td\\u{1}e\\u{7f}f\xC3\xA9\\u{200b}g\\0h\\r\\n'\"");
  EXPECT_EQ(debug_quote("\xC2\xAD\xCC\x81x"), "\"\\u{ad}\\u{301}x\"");
  EXPECT_EQ(describe(Value(-0.0)), "floating point `-0.0`");
  EXPECT_EQ(describe(Value(false)), "boolean `false`");
}

// ---------------------------------------------------------------------------------------------
// Records from a field table

struct Probe {
  bool flag = false;
  std::string name;
  std::optional<std::uint32_t> size;
  // The default differs from every level the tests read, so finding 7.5 afterwards proves that the
  // field was left alone.
  float level = 7.5f;
};

// The order of this table matters twice: it gives the position of each field in the array form,
// and it decides which missing field is named first. An empty object therefore reports flag and
// not name.
constexpr Field<Probe> kProbeFields[] = {
    field<&Probe::flag, bool_from_json>("flag", Presence::Required),
    field<&Probe::name, string_from_json>("name", Presence::Required),
    field<&Probe::size, uint32_from_json_number>("size", Presence::Optional),
    field<&Probe::level, float32_from_json_number>("level", Presence::Defaulted),
};

Result<Probe> read_probe(const Value& v) { return read_record<Probe>(v, "Probe", kProbeFields, Probe{}); }

TEST(JsonRecords, ObjectAndArrayForms) {
  struct Case {
    const char* input;
    const char* result;
  };
  // The two forms treat absent fields differently. An object may leave out size, which is
  // Optional, but an array with only two elements fails; only level, which is Defaulted, may be
  // missing from the end. Null is accepted for size but not for level. Unknown keys are skipped,
  // and Flag counts as unknown because case matters. In the last array row the wrong type of
  // element two is reported before the excess length.
  const Case cases[] = {
      {R"({"flag":true,"name":"n"})", "OK"},
      {R"({})", "missing field `flag`"},
      {R"({"flag":true})", "missing field `name`"},
      // Keys sort "flag" < "level" < "name" < "size": the bad "level" is met before the bad "size",
      // and missing keys are tested only after every present key was read.
      {R"({"size":-1,"level":"x"})", "invalid type: string \"x\", expected f32"},
      {R"({"size":-1,"name":"n"})", "invalid value: integer `-1`, expected u32"},
      {R"({"flag":true,"name":"n","level":null})", "invalid type: null, expected f32"},
      {R"({"flag":true,"name":"n","size":null,"Flag":[1,{}],"zzz":{"a":[]}})", "OK"},
      {R"({"flag":null,"name":"n"})", "invalid type: null, expected a boolean"},
      {R"([true,"n",null,1])", "OK"},
      {R"([true,"n",null])", "OK"},
      {R"([true,"n"])", "invalid length 2, expected struct Probe with 4 elements"},
      {R"([])", "invalid length 0, expected struct Probe with 4 elements"},
      {R"([true,"n",null,1,2])", "invalid length 5, expected fewer elements in array"},
      {R"([true,5,null,1,2])", "invalid type: integer `5`, expected a string"},
      {"null", "invalid type: null, expected struct Probe"},
      {R"("x")", "invalid type: string \"x\", expected struct Probe"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(read_probe(parsed(c.input))), c.result) << c.input;

  // The keys are in neither table order nor byte order, and level is written as an integer, which
  // the float reader accepts.
  auto p = read_probe(parsed(R"({"name":"n","flag":true,"size":9,"level":2})"));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->flag);
  EXPECT_EQ(p->name, "n");
  EXPECT_EQ(p->size, 9u);
  EXPECT_EQ(p->level, 2.0f);
  auto d = read_probe(parsed(R"([false,"m",null])"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size, std::nullopt);
  EXPECT_EQ(d->level, 7.5f);
}

// ---------------------------------------------------------------------------------------------
// Writing

TEST(JsonWrite, F64Layout) {
  // Plain decimals are used from 1e-5 up to below 1e16, and an exponent outside that range, so
  // 1e15 is written out in full while 1e16 is not. Whole numbers keep a trailing .0, which makes
  // them parse as floats again.
  const std::pair<double, const char*> cases[] = {
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.2345678901234568e17, "1.2345678901234568e17"},
      {1e-4, "0.0001"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {5e-324, "5e-324"},
      {1e300, "1e300"},
      {0.3499999940395355, "0.3499999940395355"},
      {1200.0, "1200.0"},
      {-97.5, "-97.5"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(format_f64(v), text) << text;
}

TEST(JsonWrite, F32Layout) {
  // The switch points differ from those for doubles: 1e12 is still written in full but 1e13 is
  // not, and at the small end 1e-6 is plain while 1e-7 has an exponent. Digits are the shortest
  // that identify the float, hence 0.35.
  const std::pair<float, const char*> cases[] = {
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {1e-5f, "0.00001"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {3.4e38f, "3.4e38"},
      {1e-45f, "1e-45"},
      {0.35f, "0.35"},
      {315.0f, "315.0"},
      {100.0f, "100.0"},
      {97.5f, "97.5"},
      {-0.0f, "-0.0"},
      {1e20f, "1e20"},
      {16777216.0f, "16777216.0"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(format_f32(v), text) << text;
}

TEST(JsonWrite, FloatTextReadsBack) {
  // Every written float parses back to the same bits.
  std::uint32_t bits = 0x00000001;
  for (int i = 0; i < 20000; ++i) {
    // Unsigned arithmetic wraps at 2^32, so this walks through scattered bit patterns, the first
    // being 1015568748. The start value is fixed, which makes a failure repeat on each run.
    bits = bits * 1664525u + 1013904223u;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    // Infinity and NaN have no JSON number form, so they cannot take part in a round trip.
    if (!std::isfinite(f)) continue;
    const std::string text = format_f32(f);
    auto v = parse(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(*float32_from_json_number(*v), f) << text;
  }
}

TEST(JsonWrite, StringEscaping) {
  std::string out;
  const std::string tricky =
      "a\"b\\c\td\x01"
      "e\x7f"
      "f\xC3\xA9\xE2\x80\x8Bg" +
      std::string(1, '\0') + "h\r\n'/\b\f\x1f";
  append_quoted(out, tricky);
  EXPECT_EQ(out,
            "\"a\\\"b\\\\c\\td\\u0001e\x7f"
            "f\xC3\xA9\xE2\x80\x8Bg\\u0000h\\r\\n'/\\b\\f\\u001f\"");
  out.clear();
  append_quoted(out, "C:\\Users\\x\\\xE5\x86\x99\xE7\x9C\x9F.jpg");
  EXPECT_EQ(out, "\"C:\\\\Users\\\\x\\\\\xE5\x86\x99\xE7\x9C\x9F.jpg\"");
}

TEST(JsonWrite, InvalidUtf8BecomesReplacementCharacter) {
  const std::string rep = "\xEF\xBF\xBD";
  // The number of replacements depends on where decoding stops. E2 80 is a good start that lacks
  // its last byte and gives one, while ED A0 80 is already wrong at its second byte and gives one
  // for each of its three bytes. Valid bytes after a broken sequence, such as the A, must not be
  // swallowed.
  const std::pair<std::string, std::string> cases[] = {
      {"ok", "ok"},
      {"a\xFF"
       "b",
       "a" + rep + "b"},
      {"\xC3", rep},
      {"\xE2\x80", rep},  // truncated sequence: one replacement
      {"\xE2\x80"
       "A",
       rep + "A"},
      {"\xED\xA0\x80", rep + rep + rep},  // surrogate: each byte
      {"\xC0\xAF", rep + rep},            // overlong
      {"\xF4\x90\x80\x80", rep + rep + rep + rep},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(utf8_lossy(in), want);
    // The expected validity needs no column of its own: text is valid exactly when the lossy
    // conversion leaves it unchanged.
    EXPECT_EQ(is_valid_utf8(in), in == want);
    std::string quoted;
    append_quoted(quoted, in);
    EXPECT_EQ(quoted, "\"" + want + "\"");
    // The parser refuses invalid UTF-8, so this would fail if append_quoted() let a bad byte
    // through.
    EXPECT_TRUE(parse(quoted).has_value()) << quoted;
  }
}

TEST(JsonWrite, CompactAndPrettyForms) {
  // Both styles run the same calls, so the two expected texts may differ only in white space.
  auto write = [](Style style) {
    std::string out;
    Writer w(out, style);
    w.begin_object()
        .member("a", true)
        .member("f", 0.35f)
        .member("d", 315.0)
        .member("n", std::optional<std::string>())
        .member("nan", std::nanf(""))
        .member("u", std::uint32_t{7})
        .member("i", std::int64_t{-3})
        .member("list", std::vector<std::string>{"x", "y"})
        .member("empty", std::vector<std::string>{});
    // Inside an object, key() has to come before the value it names, here a nested object that
    // must be closed before the next key.
    w.key("obj").begin_object().end_object();
    w.key("nested").begin_object().member("s", "q\"").end_object();
    w.end_object();
    return out;
  };
  // The Writer keeps members in the order of the calls, without sorting. An empty optional and a
  // NaN both come out as null.
  EXPECT_EQ(write(Style::Compact),
            R"({"a":true,"f":0.35,"d":315.0,"n":null,"nan":null,"u":7,"i":-3,"list":["x","y"],"empty":[],)"
            R"("obj":{},"nested":{"s":"q\""}})");
  EXPECT_EQ(write(Style::Pretty),
            "{\n"
            "  \"a\": true,\n"
            "  \"f\": 0.35,\n"
            "  \"d\": 315.0,\n"
            "  \"n\": null,\n"
            "  \"nan\": null,\n"
            "  \"u\": 7,\n"
            "  \"i\": -3,\n"
            "  \"list\": [\n"
            "    \"x\",\n"
            "    \"y\"\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"obj\": {},\n"
            "  \"nested\": {\n"
            "    \"s\": \"q\\\"\"\n"
            "  }\n"
            "}");
}

TEST(JsonWrite, GenericValueSortedAndWidened) {
  Value v = Value::object();
  v["shadowType"] = "dropShadow";
  v["opacity"] = f32_value(0.35f);
  v["lightElevation"] = f32_value(std::nanf(""));
  v["blurRadius"] = f32_value(1e-7f);
  v["enabled"] = true;
  v["list"] = Value::array({1, -2, Value::object()});
  // A generic Value sorts its keys and stores floats as doubles, so 0.35f is written as
  // 0.3499999940395355 here, while the Writer above gives 0.35 for the same float.
  EXPECT_EQ(to_compact(v),
            R"({"blurRadius":1.0000000116860974e-7,"enabled":true,"lightElevation":null,"list":[1,-2,{}],)"
            R"("opacity":0.3499999940395355,"shadowType":"dropShadow"})");
  EXPECT_EQ(to_pretty(Value::parse(R"({"b":[],"a":{"c":[1]}})")),
            "{\n  \"a\": {\n    \"c\": [\n      1\n    ]\n  },\n  \"b\": []\n}");
  EXPECT_EQ(to_pretty(Value::array()), "[]");
  EXPECT_EQ(to_compact(f64_value(std::numeric_limits<double>::infinity())), "null");
}

TEST(JsonWrite, ParsedTextRoundTrips) {
  const char* text = R"({"a":[1,-2,3.5,1e-7,"x\u0001y",null,true,false],"b":{"c":18446744073709551615}})";
  const Value v = parsed(text);
  // The text comes back byte for byte only because its keys are already sorted and its numbers are
  // already in the writer's own layout.
  EXPECT_EQ(to_compact(v), R"({"a":[1,-2,3.5,1e-7,"x\u0001y",null,true,false],"b":{"c":18446744073709551615}})");
  EXPECT_EQ(parsed(to_pretty(v)), v);
}

}  // namespace
}  // namespace brisquel::json
