/*
 * Tests the charset helpers of mb::mime: the UTF-8 check, the fallback that reads other bytes as
 * Latin-1, and strict conversion to UTF-8, which yields the whole text or no value. The UTF-8 and
 * conversion tables feed parameterized suites, so each row runs and is reported as a test of its
 * own.
 */
#include "mime/charset_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct Utf8Case {
  std::string bytes;
  bool valid;
};

class IsUtf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(IsUtf8, TellsWellFormedUtf8) {
  EXPECT_EQ(mb::mime::is_utf8(GetParam().bytes), GetParam().valid);
}

// The right bit pattern is not enough: ED A0 80 would decode to the surrogate U+D800, and F4 90 80
// 80 to U+110000, one past the last code point.
INSTANTIATE_TEST_SUITE_P(Bytes, IsUtf8,
                         ::testing::Values(Utf8Case{"", true}, Utf8Case{"plain", true},
                                           Utf8Case{std::string("a\0b", 3), true},
                                           Utf8Case{"\xe4\xbd\xa0\xe5\xa5\xbd", true},
                                           Utf8Case{"\xf0\x9f\x98\x80", true},
                                           Utf8Case{"\xc4\xe3\xba\xc3", false},    // GBK
                                           Utf8Case{"\xe4\xbd", false},            // cut short
                                           Utf8Case{"\xc0\xaf", false},            // overlong
                                           Utf8Case{"\xed\xa0\x80", false},        // surrogate
                                           Utf8Case{"\xf4\x90\x80\x80", false}));  // above U+10FFFF

TEST(BytesAsText, KeepsUtf8AndReadsOtherBytesOnePerCharacter) {
  // The three bytes C4 E3 00 grow to five: each high byte takes two in UTF-8 and the zero stays
  // one. The explicit lengths keep that zero in both strings.
  EXPECT_EQ(mb::mime::bytes_as_text("\xe4\xbd\xa0"), "\xe4\xbd\xa0");
  EXPECT_EQ(mb::mime::bytes_as_text(std::string("\xc4\xe3\0", 3)),
            std::string("\xc3\x84\xc3\xa3\0", 5));
}

struct ConvertCase {
  std::string bytes;
  const char* charset;
  std::optional<std::string> expected;
};

class ConvertStrict : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(ConvertStrict, ConvertsOnlyWhatFitsTheCharset) {
  const ConvertCase& c = GetParam();
  EXPECT_EQ(mb::mime::convert_strict(c.bytes, c.charset), c.expected) << c.charset;
}

// The //IGNORE suffix must be refused as part of the name. Passed on to iconv as an option, it
// could drop the FF silently and return a, which is no strict conversion.
INSTANTIATE_TEST_SUITE_P(
    Charsets, ConvertStrict,
    ::testing::Values(ConvertCase{"\xc4\xe3\xba\xc3", "GB2312", "\u4f60\u597d"},
                      ConvertCase{"\xe9\x46", "GB2312", std::nullopt},  // GBK only
                      ConvertCase{"\xe9\x46", "GB18030", "\u9555"},
                      ConvertCase{"caf\xe9", "ISO-8859-1", "caf\u00e9"},
                      ConvertCase{"caf\xe9", "UTF-8", std::nullopt},
                      ConvertCase{"\xc4", "GBK", std::nullopt},  // cut short
                      ConvertCase{"\x1b$B$\"\x1b(B", "ISO-2022-JP", "\u3042"},
                      ConvertCase{"abc", "NO-SUCH-CHARSET", std::nullopt},
                      ConvertCase{"a\xff", "UTF-8//IGNORE", std::nullopt}));

}  // namespace
