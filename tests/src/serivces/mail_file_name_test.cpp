// File names made from names in mail: the same safe form on every platform,
// at most 200 bytes, cut on a UTF-8 boundary with the extension kept.
#include "serivces/mail_file_name.h"

#include <gtest/gtest.h>

#include <string>

#include "text/utf8.h"

namespace {

TEST(PortableFileName, SafeOnEveryPlatform) {
  struct PortableCase {
    std::string name;
    std::string portable;
  };
  const PortableCase cases[] = {
      {"report.pdf", "report.pdf"},
      {"报价单 2024.xlsx", "报价单 2024.xlsx"},
      // Devices Windows reserves, with any extension and in any case.
      {"con.txt", "con_.txt"},
      {"CON", "CON_"},
      {"Nul.tar.gz", "Nul_.tar.gz"},
      {"aux .txt", "aux_ .txt"},
      {"com1.log", "com1_.log"},
      {"LPT9", "LPT9_"},
      {"com\xC2\xB9.txt", "com\xC2\xB9_.txt"},
      {"conout$", "conout$_"},
      // Names that only start like one are free.
      {"com0.txt", "com0.txt"},
      {"console.txt", "console.txt"},
      {"lpt10", "lpt10"},
      {"x.con", "x.con"},
      // Windows drops trailing dots and blanks when it creates a file.
      {"report. ", "report"},
      {"notes...", "notes"},
      {"...", ""},
      // What Windows refuses, and bytes that are not UTF-8.
      {"a<b>c:\"d\"|e?f*", "a_b_c:_d__e_f_"},
      {"tab\there\x01.txt", "tab_here_.txt"},
      {"gbk\xC4\xE3\xBA\xC3.doc", "gbk___.doc"},
  };
  for (const PortableCase& c : cases) {
    EXPECT_EQ(portable_file_name(c.name), c.portable) << c.name;
  }
}

TEST(CutFileName, AtMostTheBoundOnACharacterBoundaryKeepingTheExtension) {
  struct CutCase {
    const char* what;
    std::string name;
    std::size_t max;
    std::string mark;
    std::string cut;
  };
  const std::string zhong = "中";  // three bytes
  std::string hundred_zhong;
  for (int i = 0; i < 100; ++i) hundred_zhong += zhong;
  const CutCase cases[] = {
      {"within the bound", "report.pdf", 10, "", "report.pdf"},
      {"ASCII stem", "abcdefghij.pdf", 10, "", "abcdef.pdf"},
      {"a character not split", hundred_zhong + ".eml", 200, "", hundred_zhong.substr(0, 195) + ".eml"},
      {"a character not split, one byte less", hundred_zhong + ".eml", 199, "", hundred_zhong.substr(0, 195) + ".eml"},
      {"a mark before the extension", "abcdefghij.png", 12, "~1", "abcdef~1.png"},
      {"an extension too long to be one", "a." + std::string(20, 'x'), 10, "", "a.xxxxxxxx"},
      {"a blank in what follows the dot", "v2. final draft", 10, "", "v2. final "},
      {"a dot first is no extension", ".hiddenfile", 5, "", ".hidd"},
      {"an extension longer than the bound", "ab.0123456789", 8, "", "ab.01234"},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string cut = cut_file_name(c.name, c.max, c.mark);
    EXPECT_EQ(cut, c.cut);
    EXPECT_LE(cut.size(), c.max);
  }
}

TEST(FolderFileName, LongChineseSubjectBecomesAUsableEmlName) {
  std::string subject;
  for (int i = 0; i < 100; ++i) subject += "报";  // 300 bytes
  const std::string name = folder_file_name(subject + ".eml");
  EXPECT_LE(name.size(), max_file_name_bytes);
  EXPECT_GE(name.size(), max_file_name_bytes - 3);
  EXPECT_TRUE(name.ends_with(".eml")) << name;
  EXPECT_TRUE(mb::text::is_utf8(name));
  // A cut that leaves blanks at the end of a name without extension drops them.
  EXPECT_EQ(folder_file_name(std::string(199, 'a') + "  tail"), std::string(199, 'a'));
}

}  // namespace
