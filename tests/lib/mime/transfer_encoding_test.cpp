#include "mime/transfer_encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using mb::mime::transfer_encoding;

struct NameCase {
  const char* value;
  transfer_encoding expected;
};

class TransferEncodingOf : public ::testing::TestWithParam<NameCase> {};

TEST_P(TransferEncodingOf, UnderstandsLooseSpellings) {
  EXPECT_EQ(mb::mime::transfer_encoding_of(GetParam().value), GetParam().expected) << GetParam().value;
}

INSTANTIATE_TEST_SUITE_P(
    Values, TransferEncodingOf,
    ::testing::Values(NameCase{"base64", transfer_encoding::base64},
                      NameCase{" BASE64 ", transfer_encoding::base64},
                      NameCase{"base-64", transfer_encoding::base64},
                      NameCase{"quoted-printable", transfer_encoding::quoted_printable},
                      NameCase{"Quoted-Printable ", transfer_encoding::quoted_printable},
                      NameCase{"quoted printable", transfer_encoding::quoted_printable},
                      NameCase{"quoted_printable", transfer_encoding::quoted_printable},
                      NameCase{"x-uuencode", transfer_encoding::uuencode},
                      NameCase{"7bit", transfer_encoding::identity},
                      NameCase{"7bits", transfer_encoding::identity},
                      NameCase{"8 bit", transfer_encoding::identity},
                      NameCase{"binary", transfer_encoding::identity},
                      NameCase{"x-made-up", transfer_encoding::identity},
                      NameCase{"", transfer_encoding::identity}));

struct DecodeCase {
  const char* name;
  std::string encoded;
  std::string decoded;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class Base64AsFarAsItGoes : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64AsFarAsItGoes, Decodes) {
  EXPECT_EQ(mb::mime::base64_as_far_as_it_goes(GetParam().encoded), GetParam().decoded);
}

INSTANTIATE_TEST_SUITE_P(
    Values, Base64AsFarAsItGoes,
    ::testing::Values(
        DecodeCase{"Lines", "aGVs\r\nbG8=\r\n", "hello"},
        DecodeCase{"FooterAfterPadding", "aGVsbG8=\r\n-- \r\nSent from a gateway\r\n", "hello"},
        DecodeCase{"GarbageLineSkipped", "aGVs\r\n-- not base64 --\r\nbG8=\r\n", "hello"},
        DecodeCase{"JunkAfterPaddingOnItsLine", "aGVs\r\nbG8= ignored\r\nd29ybGQ=\r\n", "hello"},
        DecodeCase{"JunkAfterDoublePadding", "aGk== -- gateway", "hi"},
        DecodeCase{"WordBeforeABlankIsText", "aGVs\r\nSent from a phone\r\nbG8=\r\n", "hello"},
        DecodeCase{"PaddingFirstThenJunkIsText", "aGVs\r\n=3D=3D\r\nbG8=\r\n", "hello"},
        DecodeCase{"PaddingInsideALine", "aGVs=bG8=\r\n", "hel"},
        DecodeCase{"MissingPadding", "aGVsbG8", "hello"},
        DecodeCase{"LoneTrailingCharacterDropped", "QUJDR", "ABC"},
        DecodeCase{"IndentedLines", "  aGVs\r\n\tbG8=", "hello"},
        DecodeCase{"Binary", "AAEC/w==", std::string("\x00\x01\x02\xff", 4)},
        DecodeCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

class QuotedPrintable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(QuotedPrintable, Decodes) {
  EXPECT_EQ(mb::mime::quoted_printable_decode(GetParam().encoded), GetParam().decoded);
}

INSTANTIATE_TEST_SUITE_P(
    Values, QuotedPrintable,
    ::testing::Values(DecodeCase{"Escapes", "caf=C3=A9 =3D", "caf\xc3\xa9 ="},
                      DecodeCase{"SoftBreak", "long=\r\nline", "longline"},
                      DecodeCase{"SoftBreakWithTrailingBlank", "long= \nline", "longline"},
                      DecodeCase{"LowerCaseHex", "=c3=a9", "\xc3\xa9"},
                      DecodeCase{"StrayEqualsStays", "a=zz b=", "a=zz b"},
                      DecodeCase{"HardBreaksStay", "a\r\nb", "a\r\nb"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
