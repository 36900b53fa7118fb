#include "mime/charset_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using mb::mime::gb_labels;

// "镕" (E9 46 in GBK) is outside GB2312: a strict GB2312 reading refuses it,
// the GB18030 reading of the GB family keeps it and drops what GB18030 lacks.
TEST(TextInDeclaredCharset, ReadsTheLabelThenFallsBackToUtf8OrOneCharacterPerByte) {
  struct Case {
    std::string bytes;
    const char* label;
    gb_labels gb;
    std::string text;
  };
  const Case cases[] = {
      {"\xc4\xe3\xba\xc3", "GB2312", gb_labels::common, "你好"},
      {"\xe9\x46", "gb2312", gb_labels::common, "镕"},
      {"a\xe9\x46\xff", "x-gbk", gb_labels::common, "a镕"},  // what GB18030 lacks is dropped
      {"\xe9\x46\xff", "EUC-CN", gb_labels::with_aliases, "镕"},
      {"\xe9\x46\xff", "euc-cn", gb_labels::common, "\u00e9F\u00ff"},  // strict refuses, Latin-1 reading
      {"caf\xe9", "iso-8859-1", gb_labels::common, "café"},
      {"caf\xe9", "latin1", gb_labels::with_aliases, "café"},
      {"\x1b$B$\"\x1b(B", "ISO-2022-JP", gb_labels::common, "\u3042"},
      {"caf\xe9", "utf-8", gb_labels::common, "caf\u00e9"},  // not UTF-8: one character per byte
      {"\xe4\xbd\xa0", "us-ascii", gb_labels::common, "你"},
      {"\xe4\xbd\xa0", "", gb_labels::with_aliases, "你"},
      {"caf\xe9", "no-such-charset", gb_labels::common, "caf\u00e9"},
      {"a\xff", "UTF-8//IGNORE", gb_labels::common, "a\u00ff"},
      {std::string("nul\0kept", 8), "", gb_labels::common, std::string("nul\0kept", 8)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mb::mime::text_in_declared_charset(c.bytes, c.label, c.gb), c.text) << c.label;
  }
}

}  // namespace
