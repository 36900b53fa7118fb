#include "mime/header_words.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct WordsCase {
  const char* name;
  const char* raw;  // as written in the message, folding included
  std::string decoded;
};

void PrintTo(const WordsCase& c, std::ostream* os) { *os << c.name; }

class DecodeHeaderWords : public ::testing::TestWithParam<WordsCase> {};

TEST_P(DecodeHeaderWords, GivesTheTextAReaderSees) {
  EXPECT_EQ(mb::mime::decode_header_words(GetParam().raw), GetParam().decoded);
}

INSTANTIATE_TEST_SUITE_P(
    Values, DecodeHeaderWords,
    ::testing::Values(
        WordsCase{"PlainText", " Meeting moved", "Meeting moved"},
        WordsCase{"FoldedPlainTextKeepsItsBlank", "Meeting\r\n moved", "Meeting moved"},
        WordsCase{"WordsAcrossFoldsJoinWithoutTheWhiteSpace",
             "=?utf-8?q?Invoice_for?=\r\n =?utf-8?q?_the_third?=\r\n\t=?utf-8?b?IHF1YXJ0ZXIg4oCU?=\r\n"
             " =?utf-8?b?IOS7mOasvg==?=",
             "Invoice for the third quarter \u2014 \u4ed8\u6b3e"},
        // A character split between two words comes out whole.
        WordsCase{"CharacterSplitAcrossWords", "=?utf-8?b?5L2g5Q==?= =?utf-8?b?pb0=?=", "\u4f60\u597d"},
        WordsCase{"TextBetweenWordsStays", "=?utf-8?q?a?= and =?utf-8?q?b?=", "a and b"},
        WordsCase{"CharsetChangesBetweenWords", "=?iso-8859-1?q?caf=E9?= =?utf-8?q?_ol=C3=A9?=",
             "caf\u00e9 ol\u00e9"},
        WordsCase{"Gb2312LabelReadsGbk", "=?gb2312?B?sai45g==?=", "\u62a5\u544a"},
        WordsCase{"LanguageSuffixIgnored", "=?utf-8*en?q?hello?=", "hello"},
        WordsCase{"LowerCaseEncodingLetter", "=?UTF-8?b?aGk=?=", "hi"},
        WordsCase{"WordWithoutPadding", "=?utf-8?b?aGk?=", "hi"},
        // What the charset repair reads back: one character per byte.
        WordsCase{"WrongLabelLeavesBytesForTheRepair", "=?utf-8?q?caf=E9?=", "caf\u00e9"},
        WordsCase{"UnknownLabelLeavesBytesForTheRepair", "=?x-unknown?q?=C4=E3?=", "\u00c4\u00e3"},
        WordsCase{"RawUtf8Stays", "caf\xc3\xa9", "caf\u00e9"},
        WordsCase{"RawLatin1IsOneCharacterPerByte", "caf\xe9", "caf\u00e9"},
        WordsCase{"NotAWordStaysAsWritten", "=?utf-8?x?abc?= =?", "=?utf-8?x?abc?= =?"},
        WordsCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
