#include "mime/header_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using mb::mime::encode_words;
using mb::mime::filename_parameter;
using mb::mime::fold_long_value;

TEST(EncodeWords, UtfEightBase64WordsOfAtMost45BytesNeverSplittingACharacter) {
  struct Case {
    std::string utf8, expected;
  };
  std::string repeated;
  for (int i = 0; i < 16; ++i) repeated += "\u4e2d";
  const Case cases[] = {
      {"", ""},
      {"\u4f60\u597d", "=?utf-8?b?5L2g5aW9?="},
      {repeated.substr(0, 45), "=?utf-8?b?5Lit5Lit5Lit5Lit5Lit5Lit5Lit5Lit5Lit5Lit5Lit5Lit5Lit5Lit5Lit?="},
      {repeated, "=?utf-8?b?5Lit5Lit5Lit5Lit5Lit5Lit5Lit5Lit5Lit5Lit5Lit5Lit5Lit5Lit5Lit?= =?utf-8?b?5Lit?="},
      // A four-byte character that would cross the 45th byte starts the next word.
      {std::string(44, 'a') + "\U0001F600",
       "=?utf-8?b?YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE=?= =?utf-8?b?8J+YgA==?="},
      // A cut-off sequence at the end is carried as it is.
      {"ab\xe4", "=?utf-8?b?YWLk?="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_words(c.utf8), c.expected) << c.utf8;
    for (std::size_t start = 0, end; start < c.expected.size(); start = end + 1) {
      end = c.expected.find(' ', start);
      if (end == std::string::npos) end = c.expected.size();
      EXPECT_LE(end - start, 75u) << c.expected;
    }
  }
}

TEST(FilenameParameter, QuotedWhenPlainElsePercentEncodedUtfEight) {
  struct Case {
    std::string name, expected;
  };
  const Case cases[] = {
      {"report.pdf", "filename=\"report.pdf\""},
      {"a \"b\" \\c.txt", "filename=\"a \\\"b\\\" \\\\c.txt\""},
      {"\u62a5\u544a.pdf", "filename*=utf-8''%E6%8A%A5%E5%91%8A.pdf"},
      // Once encoded, specials, "*", "'", "%" and the blank are escaped too.
      {"\u00e9 a(1)*'%;<>@,:\\\"/[]?=.txt",
       "filename*=utf-8''%C3%A9%20a%281%29%2A%27%25%3B%3C%3E%40%2C%3A%5C%22%2F%5B%5D%3F%3D.txt"},
      {"a\r\nb\x7f~.txt", "filename*=utf-8''a%0D%0Ab%7F~.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(filename_parameter(c.name), c.expected) << c.name;
}

TEST(FoldLongValue, BreaksOnlyLinesOver998OctetsBeforeABlankOrAfterAComma) {
  const std::string a(500, 'a'), b(600, 'b');
  struct Case {
    std::size_t name_length;
    std::string value, expected;
  };
  const Case cases[] = {
      {7, "short value, kept", "short value, kept"},
      {7, std::string(989, 'x'), std::string(989, 'x')},  // "Subject: " and 989 octets: exactly 998
      {7, a + " " + b, a + "\n " + b},
      {7, a + "," + b, a + ",\n " + b},
      {7, a + ", " + b, a + ",\n " + b},
      {7, std::string(1100, 'a'), std::string(1100, 'a')},  // nowhere to break
      {2, a + " " + a + " " + a, a + "\n " + a + "\n " + a},
  };
  for (const auto& c : cases) EXPECT_EQ(fold_long_value(c.name_length, c.value), c.expected) << c.value.size();
}

}  // namespace
