#include "serivces/charset_repair.h"

#include <gtest/gtest.h>

#include <string>

#include "text/charset.h"
#include "text/utf8.h"
#include "text_fixtures.h"

namespace {

using fixtures::encode_as;
using mb::text::utf8_from_latin1;

struct MojibakeCase {
  const char* label;
  std::string original;   // the text the sender wrote
  const char* charset;    // how its bytes travelled
  charset_verdict verdict;  // what the detector makes of those bytes
};

// Texts long enough for the detector to be sure; on a few bytes it guesses.
TEST(HandleCodeStr, UndoesLatin1ReadingOfChineseBytes) {
  const MojibakeCase cases[] = {
      {"utf-8 subject", "关于下周会议安排的通知", "UTF-8", charset_verdict::utf8},
      {"utf-8 body line", "您好，附件是本月的销售报告，请查收。", "UTF-8", charset_verdict::utf8},
      {"gb2312 body line", "您好，附件是本月的销售报告，请查收。", "GB2312", charset_verdict::gb2312},
      {"gb2312 minutes", "会议纪要：项目进度与预算调整", "GB2312", charset_verdict::gb2312},
      // 镕 exists in GBK but not in GB2312: strict GB2312 decoding would lose it.
      {"gbk-only character", "朱镕基总理关于下周会议安排的通知，请各位同事准时参加。", "GBK",
       charset_verdict::gb2312},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string bytes = encode_as(c.original, c.charset);
    ASSERT_EQ(verdict_of_detected_charset(mb::text::detect_charset(bytes)), c.verdict)
        << "detector said " << mb::text::detect_charset(bytes);
    EXPECT_EQ(handle_code_str(utf8_from_latin1(bytes)), c.original);
  }
}

TEST(HandleCodeStr, LeavesTextItCannotOrNeedNotRepair) {
  struct Case {
    const char* label;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"ascii", "Re: quarterly report"},
      {"already decoded chinese", "关于下周会议安排的通知"},
      {"latin-1 mixed with a character above U+00FF", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"malformed utf-8 input", "\xC3\x28 abc \xFF"},
      // F0 read as Latin-1 is ð, the first byte of every four-byte UTF-8 form.
      {"emoji bytes read as latin-1", utf8_from_latin1("\xF0\x9F\x98\x80 emoji test")},
      // Turkish verdict, but ISO-8859-9 has no ð: the text stays as it came.
      {"turkish verdict holding eth", utf8_from_latin1(encode_as("Türkçe öğretmen", "ISO-8859-9"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(handle_code_str(c.text), c.text);
  }
}

TEST(HandleCodeStr, TurkishVerdictFixtureReallyGetsThatVerdict) {
  // Guards the case above: it only shows the rule if the detector says Turkish.
  const std::string bytes = encode_as("Türkçe öğretmen", "ISO-8859-9");
  EXPECT_EQ(verdict_of_detected_charset(mb::text::detect_charset(bytes)),
            charset_verdict::windows_1254);
}

TEST(HandleCodeStr, DropsSequencesThatDoNotDecode) {
  // A stray byte among UTF-8 Chinese bytes: the verdict stays UTF-8 and only
  // the stray byte is lost.
  const std::string good = "您好，附件是本月的销售报告，请查收。";
  const std::string bytes = encode_as(good, "UTF-8");
  const std::string damaged = bytes.substr(0, 9) + "\xFF" + bytes.substr(9);
  ASSERT_EQ(verdict_of_detected_charset(mb::text::detect_charset(damaged)), charset_verdict::utf8);
  EXPECT_EQ(handle_code_str(utf8_from_latin1(damaged)), good);
}

TEST(VerdictOfDetectedCharset, MapsDetectorNames) {
  struct Case {
    const char* name;
    charset_verdict verdict;
  };
  const Case cases[] = {
      {"GB18030", charset_verdict::gb2312},     {"gb2312", charset_verdict::gb2312},
      {"GBK", charset_verdict::gb2312},         {"HZ-GB-2312", charset_verdict::other},
      {"ISO-2022-CN", charset_verdict::other},  {"BIG5", charset_verdict::other},
      {"EUC-TW", charset_verdict::other},       {"ISO-8859-9", charset_verdict::windows_1254},
      {"WINDOWS-1254", charset_verdict::windows_1254}, {"windows-1252", charset_verdict::other},
      {"UTF-8", charset_verdict::utf8},         {"utf-8", charset_verdict::utf8},
      {"ASCII", charset_verdict::other},        {"", charset_verdict::other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict_of_detected_charset(c.name), c.verdict) << c.name;
  }
}

}  // namespace
