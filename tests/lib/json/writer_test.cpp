#include "json/writer.h"

#include "text/utf8.h"

#include <limits>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace {

using mb::json::form;

// The name becomes part of the test's name, so it may hold only letters, digits and underscores
// and must be unique within its suite.
struct TextCase {
  const char* name;
  std::string text;
  std::string envelope;
  std::string ascii;
};

class StringForms : public testing::TestWithParam<TextCase> {};

TEST_P(StringForms, WritesBothForms) {
  const TextCase& c = GetParam();
  EXPECT_EQ(mb::json::dumps(boost::json::string(c.text), form::envelope), c.envelope);
  EXPECT_EQ(mb::json::dumps(boost::json::string(c.text), form::ascii), c.ascii);
}

// Characters above U+FFFF need two escapes in the ascii form: U+1F600 less 0x10000 is 0xF600,
// whose upper ten bits give d83d and lower ten de00. The control characters are built with an
// explicit length of 3, as the leading NUL would otherwise end the string at once.
INSTANTIATE_TEST_SUITE_P(
    Writer, StringForms,
    testing::Values(
        TextCase{"ascii", "plain text", "\"plain text\"", "\"plain text\""},
        TextCase{"chinese", "请先登录", "\"请先登录\"", R"("\u8bf7\u5148\u767b\u5f55")"},
        TextCase{"latin1_range", "é", "\"é\"", R"("\u00e9")"},
        TextCase{"astral_as_surrogate_pair", "😀", "\"😀\"", R"("\ud83d\ude00")"},
        TextCase{"quote_and_backslash", "a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
        TextCase{"named_controls", "\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
        TextCase{"other_controls_lower_hex", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")",
                 R"("\u0000\u0001\u001f")"},
        TextCase{"del_escaped_only_in_ascii_form", "\x7f", "\"\x7f\"", R"("\u007f")"},
        TextCase{"slash_not_escaped", "a/b", "\"a/b\"", "\"a/b\""},
        TextCase{"empty", "", "\"\"", "\"\""}),
    [](const testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

struct ValueCase {
  const char* name;
  boost::json::value value;
  std::string envelope;
  std::string ascii;
};

class ValueForms : public testing::TestWithParam<ValueCase> {};

TEST_P(ValueForms, WritesBothForms) {
  const ValueCase& c = GetParam();
  EXPECT_EQ(mb::json::dumps(c.value, form::envelope), c.envelope);
  EXPECT_EQ(mb::json::dumps(c.value, form::ascii), c.ascii);
}

// The keys are added out of alphabetical order, so a writer that sorted them would fail. One key
// is non-ASCII, which shows that keys are escaped like values.
boost::json::value ordered_object() {
  boost::json::object o;
  o["zeta"] = 1;
  o["alpha"] = boost::json::array{true, false, nullptr};
  o["名"] = "值";
  return o;
}

// The two integer limits need separate signed and unsigned handling: the uint64 maximum does not
// fit in int64, and the int64 minimum has no positive counterpart. Separators are a comma and a
// colon, each followed by one space, while empty containers have no space inside.
INSTANTIATE_TEST_SUITE_P(
    Writer, ValueForms,
    testing::Values(
        ValueCase{"null", nullptr, "null", "null"}, ValueCase{"true", true, "true", "true"},
        ValueCase{"negative", -5, "-5", "-5"},
        ValueCase{"uint64_max", std::numeric_limits<uint64_t>::max(), "18446744073709551615",
                  "18446744073709551615"},
        ValueCase{"int64_min", std::numeric_limits<int64_t>::min(), "-9223372036854775808",
                  "-9223372036854775808"},
        ValueCase{"empty_object", boost::json::object{}, "{}", "{}"},
        ValueCase{"empty_array", boost::json::array{}, "[]", "[]"},
        ValueCase{"insertion_order_and_separators", ordered_object(),
                  R"({"zeta": 1, "alpha": [true, false, null], "名": "值"})",
                  R"({"zeta": 1, "alpha": [true, false, null], "\u540d": "\u503c"})"},
        ValueCase{"attachment_list",
                  boost::json::array{boost::json::object{{"name", "报告.pdf"}, {"path", "/a/b"}, {"size", 12}}},
                  R"([{"name": "报告.pdf", "path": "/a/b", "size": 12}])",
                  R"([{"name": "\u62a5\u544a.pdf", "path": "/a/b", "size": 12}])"},
        ValueCase{"flag_list", boost::json::array{"\\Seen", "\\Flagged"}, R"(["\\Seen", "\\Flagged"])",
                  R"(["\\Seen", "\\Flagged"])"}),
    [](const testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

struct DoubleCase {
  double value;
  const char* text;
};

// Python's repr gives the shortest digits that read back as the same double. It uses an exponent
// below 1e-4 and from 1e16 up, so 1e15 is written out with a trailing .0 while 1e16 becomes 1e+16.
// Exponents have at least two digits, as in 1.5e-07. NaN and -Infinity are written as Python does,
// though standard JSON has neither.
TEST(Writer, DoublesAsPythonReprs) {
  const DoubleCase cases[] = {
      {1.0, "1.0"},         {0.1, "0.1"},       {1e16, "1e+16"},   {1.5e-7, "1.5e-07"},
      {123456789012345.6, "123456789012345.6"}, {1e-4, "0.0001"},  {-0.0, "-0.0"},
      {1e22, "1e+22"},      {2.5, "2.5"},       {100.0, "100.0"},  {1e15, "1000000000000000.0"},
      {1.234e-05, "1.234e-05"},                 {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& c : cases) {
    std::string out;
    mb::json::dump_double(out, c.value);
    EXPECT_EQ(out, c.text) << "for " << c.text;
  }
}

TEST(Writer, RefusesTextThatIsNotUtf8) {
  const std::string bad[] = {
      "\xff",                 // never valid
      "\xc0\xaf",             // overlong '/'
      "\xed\xa0\x80",         // UTF-16 surrogate
      "\xe4\xb8",             // cut short
      "\xf4\x90\x80\x80",     // above U+10FFFF
      "ok\x80",               // stray continuation byte
  };
  for (const auto& text : bad) {
    for (const form f : {form::envelope, form::ascii}) {
      std::string out = "kept";
      // The valid string comes first, so the writer may already have produced output when it meets
      // the bad one. That partial text has to be taken back, leaving just "kept".
      const boost::json::value v = boost::json::array{"fine", boost::json::string(text)};
      EXPECT_THROW(mb::json::dump(out, v, f), mb::json::write_error);
      EXPECT_EQ(out, "kept") << "a failed write leaves the buffer as it was";
    }
    EXPECT_FALSE(mb::text::is_utf8(text)) << "the writer refuses exactly what the validator refuses";
  }
  // The counterpart to the refusals: valid three-byte and four-byte sequences pass the validator
  // and come out of the writer unchanged.
  EXPECT_TRUE(mb::text::is_utf8("请先登录 😀"));
  EXPECT_EQ(mb::json::dumps(boost::json::string("请先登录 😀"), form::envelope), "\"请先登录 😀\"");
}

}  // namespace
