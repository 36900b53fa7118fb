/*
 * Covers the byte-level text helpers: UTF-8 checking and repair, charset conversion, GBK
 * detection, white space lookup, base64 and percent coding. Most tests walk a table of inputs and
 * expected results and print the input on failure. Charset and percent decoding come in two forms,
 * one that returns no value on bad input and one that reads on, and their tables set both results
 * side by side.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "text/base64.h"
#include "text/charset.h"
#include "text/percent.h"
#include "text/utf8.h"

namespace {

using namespace std::string_literals;

TEST(Utf8DropInvalid, KeepsWellFormedAndDropsMaximalIllFormedParts) {
  // A literal with a zero byte needs the s suffix: a plain one becomes a std::string through its
  // char pointer and would end at the zero, leaving nul alone. In the row with E4 B8 twice, the
  // second E4 cannot continue the first character, so only the first two bytes go and E4 B8 AD
  // survives whole.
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

TEST(IsUtf8, TellsWellFormedUtf8) {
  // The GBK row fails at its first byte: C4 announces a two-byte character, but E3 is no
  // continuation byte.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"a\0b"s, true},
      {"\xe4\xbd\xa0\xe5\xa5\xbd", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xc4\xe3\xba\xc3", false},    // GBK
      {"\xe4\xbd", false},            // cut short
      {"\xc0\xaf", false},            // overlong
      {"\xed\xa0\x80", false},        // surrogate
      {"\xf4\x90\x80\x80", false},    // above U+10FFFF
      {"ok\x80", false},              // stray continuation byte
      {"\xff", false},
  };
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(mb::text::is_utf8(bytes), valid) << bytes;
}

TEST(Utf8FromLatin1, OneCharacterPerByte) {
  // The byte value is the code point, so 0x80 becomes the control character U+0080 and not a
  // Windows-1252 sign. D6 D0 would be one character in GBK but gives two here.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"abc", "abc"}, {"\xE9", "é"}, {"\xFF\x80", "\u00FF\u0080"}, {"\xD6\xD0", "ÖÐ"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mb::text::utf8_from_latin1(in), out) << in;
}

TEST(Utf8ElseLatin1, KeepsUtf8AndReadsOtherBytesOnePerCharacter) {
  EXPECT_EQ(mb::text::utf8_else_latin1("\xe4\xbd\xa0"), "\xe4\xbd\xa0");
  // C4 is U+00C4, written C3 84, and E3 becomes C3 A3. The zero byte is a character like the
  // others and has to come through.
  EXPECT_EQ(mb::text::utf8_else_latin1("\xc4\xe3\0"s), "\xc3\x84\xc3\xa3\0"s);
  // One stray byte makes the whole text Latin-1, its UTF-8 characters too.
  EXPECT_EQ(mb::text::utf8_else_latin1("\xe4\xbd\xa0\xff"), "\u00e4\u00bd\u00a0\u00ff");
}

TEST(UnicodeSpaceAt, RecognisesWhiteSpaceOfAnyWidth) {
  // The number is the length in UTF-8 bytes, and 0 means no white space at that offset. A lone C2
  // is the first half of U+0085 or U+00A0, so the lookup must check how many bytes are left before
  // it compares the second.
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
  // Zg== and Zh== both carry the byte of the letter f, but h leaves the four spare bits at 0001
  // instead of zero. Only the form the encoder writes is taken, so one value has one spelling.
  const char* rejected[] = {"Zm8", "Zm9=v", "Zm=8", "Zm9v YmFy", "Zm9v\nYmFy", "Z===", "Zm9!", "Zm9=", "=",
                            "Zh=="};
  for (const char* text : rejected) EXPECT_EQ(mb::text::base64_decode(text), std::nullopt) << text;
}

// No value in dropping means that the charset itself was refused, whereas an empty string means
// that nothing of the text was left, as with the lone C4 in GBK.
struct DecodeCase {
  std::string bytes;
  const char* charset;
  std::optional<std::string> strict;
  std::optional<std::string> dropping;
};

TEST(CharsetDecoding, StrictGivesUpWhereDroppingReadsOn) {
  // In the GB2312 row only E9 is dropped; 46 is then read anew as the ASCII letter F. Dropping the
  // pair would lose a valid character.
  const DecodeCase cases[] = {
      {"\xc4\xe3\xba\xc3", "GB2312", "你好", "你好"},
      {"\xe9\x46", "GB2312", std::nullopt, "F"},  // GBK only: its lead byte dropped
      {"\xe9\x46", "GB18030", "镕", "镕"},
      {"caf\xe9", "ISO-8859-1", "café", "café"},
      {"caf\xe9 ok", "UTF-8", std::nullopt, "caf ok"},
      {"\xc4", "GBK", std::nullopt, ""},  // cut short at the end
      {"\x1b$B$\"\x1b(B", "ISO-2022-JP", "\u3042", "\u3042"},
      {"abc", "NO-SUCH-CHARSET", std::nullopt, std::nullopt},
      {"a\xff", "UTF-8//IGNORE", std::nullopt, std::nullopt},  // iconv options are not a charset
      {"abc", "", std::nullopt, std::nullopt},  // not the locale's charset
  };
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(mb::text::decode_strict(c.bytes, c.charset), c.strict) << c.charset << " " << c.bytes;
    EXPECT_EQ(mb::text::decode_dropping_invalid(c.bytes, c.charset), c.dropping) << c.charset << " " << c.bytes;
  }
  // A converter comes back from the cache in its initial state: a failure
  // or a shift state left by one text does not reach the next.
  EXPECT_EQ(mb::text::decode_strict("\x1b$B$\"", "ISO-2022-JP"), "\u3042");
  // The text before switched to the Japanese set and never switched back. Without a reset these
  // two bytes would be read as U+3042 once more; in the initial ASCII state they stay a dollar
  // sign and a quote.
  EXPECT_EQ(mb::text::decode_strict("$\"", "ISO-2022-JP"), "$\"");
}

TEST(LooksLikeGbk, EveryHighByteLeadsAPairInGbkRange) {
  // One broken pair spoils the whole text: C3 DC fits, but C3 DC C2 is refused for its last byte.
  // A trail may be an ASCII byte such as 0x40, so the check has to move pair by pair and cannot
  // judge bytes alone.
  const std::pair<std::string, bool> cases[] = {
      {"\xc3\xdc\xc2\xeb", true},       // 密码
      {"ok \xc3\xdc ok", true},
      {"\x81\x40", true},                // lowest lead and trail
      {"plain ascii", false},             // no pair at all
      {"", false},
      {"\xc3", false},                    // lead without a trail
      {"\xc3\xdc\xc2", false},
      {"\x80\x40", false},                // 0x80 leads nothing
      {"\xff\x40", false},
      {"\xc3\x3f", false},                // trail below 0x40
      {"\xc3\x7f", false},
      {"Mot de passe expir\xe9", false},  // Latin-1
  };
  for (const auto& [bytes, gbk] : cases) EXPECT_EQ(mb::text::looks_like_gbk(bytes), gbk) << bytes;
}

TEST(PercentDecode, LenientKeepsWhatStrictRefuses) {
  struct Case {
    std::string text;
    std::string lenient;  // '+' kept
    std::optional<std::string> strict;
  };
  // In %%41 the first % has no two hex digits after it. The lenient form keeps it and goes on at
  // the very next byte, so %41 still becomes A; the strict form gives up the whole text.
  const Case cases[] = {
      {"", "", ""},
      {"a%20b", "a b", "a b"},
      {"%e4%BD%a0", "你", "你"},
      {"%00", "\0"s, "\0"s},
      {"a+b", "a+b", "a+b"},
      {"100%", "100%", std::nullopt},
      {"%4", "%4", std::nullopt},
      {"%41%", "A%", std::nullopt},
      {"%zz", "%zz", std::nullopt},
      {"%%41", "%A", std::nullopt},
      {"%2541", "%41", "%41"},  // decoded once only
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mb::text::percent_decode_lenient(c.text), c.lenient) << c.text;
    EXPECT_EQ(mb::text::percent_decode_strict(c.text), c.strict) << c.text;
  }
  // With the flag set, + reads as a blank but %2B gives a real +. Replacing the plus signs after
  // decoding would turn both into blanks.
  EXPECT_EQ(mb::text::percent_decode_lenient("a+b%2B", true), "a b+");
}

TEST(PercentEncode, KeepsOnlyTheUnreservedAndDecodesBack) {
  EXPECT_EQ(mb::text::percent_encode("a-b._~Z9 +/%&=你"), "a-b._~Z9%20%2B%2F%25%26%3D%E4%BD%A0");
  for (const std::string& bytes : {""s, "plain"s, "\0\xFF\x7F"s, "a b+c&d=e"s, "100%"s}) {
    EXPECT_EQ(mb::text::percent_decode_strict(mb::text::percent_encode(bytes)), bytes);
    // The encoder writes a blank as %20 and + as %2B, so its output holds no bare + and reads back
    // the same with the plus flag on or off.
    EXPECT_EQ(mb::text::percent_decode_lenient(mb::text::percent_encode(bytes), true), bytes);
  }
}

}  // namespace
