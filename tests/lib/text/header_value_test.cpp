// The two readings of a structured header value side by side: where they
// agree, and the quotes where they part.
#include "text/header_value.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using params = std::vector<std::pair<std::string, std::string>>;

struct HeaderValueCase {
  std::string text;
  std::string type;
  params http;
  params mail;
};

TEST(HeaderValue, HttpAndMailReadings) {
  const HeaderValueCase cases[] = {
      {"form-data; name=a", "form-data", {{"name", "a"}}, {{"name", "a"}}},
      {" Multipart/Form-Data ;Boundary=\"xy\" ", "Multipart/Form-Data", {{"boundary", "xy"}}, {{"boundary", "xy"}}},
      {"t; name=\"a;b\"; x = 1 ", "t", {{"name", "a;b"}, {"x", "1"}}, {{"name", "a;b"}, {"x", "1"}}},
      {"t; name=\"q\\\"uote\"", "t", {{"name", "q\"uote"}}, {{"name", "q\"uote"}}},
      {"t; flag; name=a; name=b", "t", {{"name", "a"}, {"name", "b"}}, {{"name", "a"}, {"name", "b"}}},
      {"t", "t", {}, {}},
      // An empty key: HTTP drops it, mail keeps it (no name asks for it).
      {"t; =v", "t", {}, {{"", "v"}}},
      // Unterminated quote: HTTP reads to the end, mail keeps it as written.
      {"t; name=\"abc", "t", {{"name", "abc"}}, {{"name", "\"abc"}}},
      // Text after the closing quote: HTTP ignores it, mail keeps the whole.
      {"t; name=\"a\"junk; x=1", "t", {{"name", "a"}, {"x", "1"}}, {{"name", "\"a\"junk"}, {"x", "1"}}},
      // Line breaks around a value: mail trims them, HTTP only blanks and tabs.
      {"t; name=a\r\n", "t", {{"name", "a\r\n"}}, {{"name", "a"}}},
  };
  for (const HeaderValueCase& c : cases) {
    const mb::text::header_value http = mb::text::parse_http_header_value(c.text);
    const mb::text::header_value mail = mb::text::parse_mail_header_value(c.text);
    EXPECT_EQ(http.type, c.type) << c.text;
    EXPECT_EQ(mail.type, c.type) << c.text;
    EXPECT_EQ(http.params, c.http) << c.text;
    EXPECT_EQ(mail.params, c.mail) << c.text;
  }
}

TEST(HeaderValue, ParamFindsTheFirstOfAName) {
  const mb::text::header_value v = mb::text::parse_http_header_value("t; name=a; Name=b");
  ASSERT_NE(v.param("name"), nullptr);
  EXPECT_EQ(*v.param("name"), "a");
  EXPECT_EQ(v.param("filename"), nullptr);
}

}  // namespace
