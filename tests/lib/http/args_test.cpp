/*
 * Checks how form fields become an args_map, which holds for each name the list of its values in
 * the order they came. Two parameterized suites feed tables to parse_urlencoded and
 * parse_multipart; two plain tests cover multipart_boundary, which takes the boundary out of a
 * Content-Type, and parse_body, which picks the parser by that type. parse_multipart adds to the
 * map it is given, and on a broken body it returns false and leaves the map as it was.
 */
#include "http/args.h"

#include <gtest/gtest.h>

namespace {

using mb::http::args_map;

// There is no flag for failure, since bad input is not rejected: a malformed escape stays in the
// value as it was written.
struct UrlencodedCase {
  const char* name;
  std::string input;
  args_map expected;
};

class Urlencoded : public testing::TestWithParam<UrlencodedCase> {};

TEST_P(Urlencoded, Parses) {
  args_map out;
  mb::http::parse_urlencoded(GetParam().input, out);
  EXPECT_EQ(out, GetParam().expected);
}

// The first '=' splits a field, so "a=1=2" gives the value "1=2". A plus is a blank and %2B a
// plus, so "x+y%2Bz" becomes "x y+z". The NUL row gives its length, 3, because a plain literal
// would end at the NUL. The lambda turns row names into test names, so they must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Args, Urlencoded,
    testing::Values(
        UrlencodedCase{"two_fields", "a=1&b=2", {{"a", {"1"}}, {"b", {"2"}}}},
        UrlencodedCase{"repeated_name_keeps_order", "id=2&x=0&id=1", {{"id", {"2", "1"}}, {"x", {"0"}}}},
        UrlencodedCase{"percent_utf8_and_plus", "a=%E8%AF%B7&b=x+y%2Bz", {{"a", {"请"}}, {"b", {"x y+z"}}}},
        UrlencodedCase{"name_without_value", "a&b=", {{"a", {""}}, {"b", {""}}}},
        UrlencodedCase{"empty_fields_skipped", "&&a=1&", {{"a", {"1"}}}},
        UrlencodedCase{"empty_input", "", {}},
        UrlencodedCase{"bad_escapes_kept", "a=%zz&b=%4&c=%", {{"a", {"%zz"}}, {"b", {"%4"}}, {"c", {"%"}}}},
        UrlencodedCase{"raw_bytes_not_utf8_kept", "a=%ff%fe", {{"a", {"\xff\xfe"}}}},
        UrlencodedCase{"names_decoded_case_kept", "%61=1&A=2", {{"a", {"1"}}, {"A", {"2"}}}},
        UrlencodedCase{"equals_inside_value", "a=1=2", {{"a", {"1=2"}}}},
        UrlencodedCase{"empty_name", "=v", {{"", {"v"}}}},
        UrlencodedCase{"nul_byte", "a=x%00y", {{"a", {std::string("x\0y", 3)}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Here expected lists only what the body adds; the test puts the value from the query in front
// itself. Rows with ok false expect nothing added.
struct MultipartCase {
  const char* name;
  std::string body;
  bool ok;
  args_map expected;
};

// Must stay above close_delim, which is built from it: objects at namespace scope are initialized
// in the order they are defined in the file.
const std::string B = "XyZ";

// Gives one whole part, from its delimiter to the line break after the value. That line break
// belongs to the next delimiter and not to the value, so parts can simply be joined and ended with
// close_delim.
std::string field(const std::string& disposition, const std::string& value) {
  return "--" + B + "\r\nContent-Disposition: " + disposition + "\r\n\r\n" + value + "\r\n";
}
const std::string close_delim = "--" + B + "--\r\n";

class Multipart : public testing::TestWithParam<MultipartCase> {};

TEST_P(Multipart, Parses) {
  // The map starts with a value, as it would after the query was parsed, so a parser that clears
  // or replaces it is caught.
  args_map out{{"q", {"from the query"}}};
  EXPECT_EQ(mb::http::parse_multipart(GetParam().body, B, out), GetParam().ok);
  args_map expected = GetParam().expected;
  // operator[] makes the entry when the row has none, so after a failed parse the map must hold
  // exactly the one query value.
  expected["q"].insert(expected["q"].begin(), "from the query");
  EXPECT_EQ(out, expected);
}

// A value ends only at a line break followed by the full delimiter, so "\r\n--Xy" stays inside it.
// In the broken header row the first part is sound but still adds nothing: a single blank line has
// to serve both as the end of the second part's headers and as the start of the closing delimiter.
INSTANTIATE_TEST_SUITE_P(
    Args, Multipart,
    testing::Values(
        MultipartCase{"two_fields",
                      field("form-data; name=\"a\"", "1") + field("form-data; name=\"b\"", "二") + close_delim,
                      true,
                      {{"a", {"1"}}, {"b", {"二"}}}},
        MultipartCase{"repeated_name",
                      field("form-data; name=\"id\"", "1") + field("form-data; name=\"id\"", "2") + close_delim,
                      true,
                      {{"id", {"1", "2"}}}},
        MultipartCase{"file_part_is_not_an_argument",
                      field("form-data; name=\"f\"; filename=\"x.txt\"", "data") +
                          field("form-data; name=\"a\"", "1") + close_delim,
                      true,
                      {{"a", {"1"}}}},
        MultipartCase{"preamble_epilogue_and_other_headers",
                      "preamble\r\n--" + B + "\r\nContent-Type: text/plain\r\ncontent-disposition:  FORM-DATA ; NAME=a\r\n\r\nv\r\n" +
                          close_delim + "epilogue",
                      true,
                      {{"a", {"v"}}}},
        MultipartCase{"quoted_name_with_escapes", field("form-data; name=\"a\\\"b;c\"", "1") + close_delim, true,
                      {{"a\"b;c", {"1"}}}},
        MultipartCase{"extended_utf8_name", field("form-data; name*=UTF-8''%E5%90%8D", "1") + close_delim, true,
                      {{"名", {"1"}}}},
        MultipartCase{"value_with_crlf_and_dashes", field("form-data; name=\"a\"", "x\r\n--Xy\r\n--") + close_delim,
                      true,
                      {{"a", {"x\r\n--Xy\r\n--"}}}},
        MultipartCase{"binary_value", field("form-data; name=\"a\"", std::string("\0\xff", 2)) + close_delim, true,
                      {{"a", {std::string("\0\xff", 2)}}}},
        MultipartCase{"empty_value", field("form-data; name=\"a\"", "") + close_delim, true, {{"a", {""}}}},
        MultipartCase{"not_form_data_or_no_name_skipped",
                      field("attachment; name=\"x\"", "1") + field("form-data", "2") + close_delim,
                      true,
                      {}},
        MultipartCase{"no_parts", close_delim, true, {}},
        MultipartCase{"no_closing_delimiter_adds_nothing", field("form-data; name=\"a\"", "1"), false, {}},
        MultipartCase{"broken_header_block_adds_nothing",
                      field("form-data; name=\"a\"", "1") + "--" + B + "\r\nContent-Disposition: form-data\r\n" +
                          "\r\n--" + B + "--\r\n",
                      false,
                      {}},
        MultipartCase{"no_delimiter_at_all", "just text", false, {}},
        MultipartCase{"junk_after_delimiter", "--" + B + "junk\r\n\r\n1\r\n" + close_delim, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The type and the parameter name match in either case, and a semicolon inside quotes does not end
// the value. An empty boundary counts as none.
TEST(Args, MultipartBoundaryFromContentType) {
  const struct {
    const char* content_type;
    std::optional<std::string> boundary;
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b;c\"", "a b;c"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/x-www-form-urlencoded", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mb::http::multipart_boundary(c.content_type), c.boundary) << c.content_type;
}

// A type that is not a form is no error: JSON gives true and no arguments. The row that fails is
// multipart/form-data without a boundary, which leaves nothing to split the body by.
TEST(Args, BodyByContentType) {
  const struct {
    std::string content_type;
    std::string body;
    bool ok;
    args_map expected;
  } cases[] = {
      {"application/x-www-form-urlencoded", "a=1", true, {{"a", {"1"}}}},
      {"Application/X-WWW-Form-Urlencoded; charset=UTF-8", "a=1", true, {{"a", {"1"}}}},
      {"multipart/form-data; boundary=" + B, field("form-data; name=\"a\"", "1") + close_delim, true, {{"a", {"1"}}}},
      {"multipart/form-data", "a=1", false, {}},
      {"application/json", "{\"a\": 1}", true, {}},
      {"", "a=1", true, {}},
  };
  for (const auto& c : cases) {
    // A new map for each row, because the parser adds to what is already there.
    args_map out;
    EXPECT_EQ(mb::http::parse_body(c.content_type, c.body, out), c.ok) << c.content_type;
    EXPECT_EQ(out, c.expected) << c.content_type;
  }
}

}  // namespace
