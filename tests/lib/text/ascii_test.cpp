/*
 * Pins ASCII-only case folding, comparison, the alphanumeric test and trimming, with several
 * inputs chosen at the borders of the accepted ranges. Folding leaves bytes from 0x80 up as they
 * are, so UTF-8 or Latin-1 text passes through it intact.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "text/ascii.h"

namespace {

using namespace mb::text;

// Bytes at and above 0x80 are part of UTF-8 or another charset's text, never
// letters to fold.
TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(ascii_upper(std::string_view("idle Uidplus 7\xc3\xa9\xff")), "IDLE UIDPLUS 7\xc3\xa9\xff");
  EXPECT_EQ(ascii_lower(std::string_view("Content-Type \xc3\x89\x80")), "content-type \xc3\x89\x80");
  EXPECT_EQ(ascii_upper('\xe9'), '\xe9');
  EXPECT_TRUE(ascii_iequals("Quoted-Printable", "quoted-PRINTABLE"));
  // These are é and É in UTF-8, which differ only in the second byte, A9 against 89; a match would
  // mean folding beyond ASCII.
  EXPECT_FALSE(ascii_iequals("\xc3\xa9", "\xc3\x89"));
  EXPECT_FALSE(ascii_iequals("abc", "abcd"));
  for (const char c : std::string_view("09azAZ")) EXPECT_TRUE(is_ascii_alnum(c)) << c;
  // The slash sits just below 0, @ and [ enclose A to Z, and the backquote and { enclose a to z,
  // so a range check off by one at those ends fails here.
  for (const char c : std::string_view("./@[`{ \xc3\xa9\xaa\xb2")) EXPECT_FALSE(is_ascii_alnum(c)) << c;
}

TEST(AsciiTrim, RemovesOnlyTheNamedBytesAtTheEnds) {
  struct Case {
    std::string_view text, chars, expected;
  };
  const Case cases[] = {
      {" \t 12 \t", " \t", "12"},
      {"\n12\n", " \t", "\n12\n"},
      {" 1 2 ", " ", "1 2"},
      {"   ", " ", ""},
      {"", " ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_ascii(c.text, c.chars), c.expected) << '"' << c.text << '"';
  EXPECT_EQ(trim_ascii_space("\r\n\f\v x \t"), "x");
}

}  // namespace
