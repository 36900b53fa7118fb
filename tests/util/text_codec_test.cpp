/*
 * Checks the UTF-8 and base64 helpers against tables of inputs and expected results. Malformed
 * UTF-8 loses its bad bytes and keeps the text around them, whereas malformed base64 is refused
 * whole with nullopt.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "text/base64.h"
#include "text/utf8.h"

namespace {

using namespace std::string_literals;

TEST(Utf8DropInvalid, KeepsWellFormedAndDropsMaximalIllFormedParts) {
  // The z after an escape is not a hex digit, so it ends the escape, and its survival shows that
  // dropping stops in time. In E4 B8 E4 B8 AD only the first two bytes go, because the second E4
  // starts a valid character.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"中文 é 😀", "中文 é 😀"},
      {"a\x80z", "az"},                    // lone continuation byte
      {"a\xC0\xAFz", "az"},                // overlong "/"
      {"a\xE0\x80\xAFz", "az"},            // overlong three-byte form
      {"a\xED\xA0\x80z", "az"},            // surrogate
      {"a\xF4\x90\x80\x80z", "az"},        // above U+10FFFF
      {"a\xE4\xB8z", "az"},                // truncated, then ASCII
      {"a\xE4\xB8\xE4\xB8\xADz", "a中z"},  // truncated, then a whole character
      {"\xF0\x9F\x98", ""},                // truncated at the end
      {"a\xFF\xFEz", "az"},
      {"nul\0kept"s, "nul\0kept"s},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mb::text::utf8_drop_invalid(in), out) << in;
}

TEST(Utf8FromLatin1, OneCharacterPerByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"abc", "abc"}, {"\xE9", "é"}, {"\xFF\x80", "\u00FF\u0080"}, {"\xD6\xD0", "ÖÐ"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mb::text::utf8_from_latin1(in), out) << in;
}

TEST(UnicodeSpaceAt, RecognisesWhiteSpaceOfAnyWidth) {
  // The number is the length in bytes at offset 0, or 0 for no white space. A lone C2 begins
  // U+0085 but lacks its second byte.
  const std::pair<std::string, std::size_t> cases[] = {
      {" ", 1},        {"\t", 1},       {"\r", 1},       {"\u0085", 2},  {"\u00A0", 2},
      {"\u1680", 3},   {"\u2003", 3},   {"\u2028", 3},   {"\u202F", 3},  {"\u3000", 3},
      {"a", 0},        {"\u200B", 0},   {"中", 0},       {"\xC2", 0},    {"\x1F", 0},
  };
  for (const auto& [text, length] : cases) EXPECT_EQ(mb::text::unicode_space_at(text, 0), length) << text;
}

TEST(Base64, RoundTripsAndRejectsWhatIsNotCanonical) {
  for (const std::string& bytes : {""s, "f"s, "fo"s, "foo"s, "foob"s, "\0\xFF\x10"s}) {
    EXPECT_EQ(mb::text::base64_decode(mb::text::base64_encode(bytes)), bytes);
  }
  EXPECT_EQ(mb::text::base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(mb::text::base64_encode("fo"), "Zm8=");
  // Zh== has valid padding, but h leaves the unused low bits at 0001; accepting it would give "f"
  // a second spelling beside Zg==.
  const char* rejected[] = {"Zm8", "Zm9=v", "Zm=8", "Zm9v YmFy", "Zm9v\nYmFy", "Z===", "Zm9!", "Zm9=", "=",
                            "Zh=="};
  for (const char* text : rejected) EXPECT_EQ(mb::text::base64_decode(text), std::nullopt) << text;
}

}  // namespace
