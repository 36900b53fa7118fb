#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serivces/util.h"

namespace {

// The names the table knows are the table itself; what matters is that the
// lookup is exact and case-sensitive and that unknown names come back as given.
TEST(GetMailboxCnByEn, ExactNamesOnlyUnknownOnesAsGiven) {
  const std::pair<const char*, const char*> cases[] = {
      {"INBOX", "收件箱"},
      {"Inbox", "Inbox"},
      {"INBOX/Work", "INBOX/Work"},
      {"sent messages", "sent messages"},
      {"&g0l6P3ux", "&g0l6P3ux"},
      {"&g0l6P3ux-/Sub", "&g0l6P3ux-/Sub"},
      {"", ""},
  };
  for (const auto& [raw, display] : cases) EXPECT_EQ(GetMailboxCnByEn(raw), display) << raw;
}

TEST(IsSentFolder, OnlyTheThreeExactNames) {
  const std::pair<const char*, bool> cases[] = {
      {"已发送", true},        {"Sent Messages", true}, {"&XfJT0ZAB-", true},
      {"Sent", false},         {"sent messages", false}, {"已发送邮件", false},
      {"Sent Messages ", false}, {"INBOX", false},      {"", false},
  };
  for (const auto& [name, sent] : cases) EXPECT_EQ(is_sent_folder(name), sent) << name;
}

TEST(AddressFormats, PicksRunsInAngleBrackets) {
  struct Case {
    std::string text;
    std::vector<std::string> all;
    std::string first;
  };
  const Case cases[] = {
      {"Ann <ann.lee>, Bob <bob.wu>", {"ann.lee", "bob.wu"}, "ann.lee"},
      // No white space between them: one run from the first "<" to the last ">".
      {"<ann.lee>,<bob.wu>", {"ann.lee>,<bob.wu"}, "ann.lee>,<bob.wu"},
      {"ann.lee@example.com", {}, "ann.lee@example.com"},
      {"", {}, ""},
      {"<>", {""}, ""},
      {"Ann <ann lee>", {}, "Ann <ann lee>"},
      {"\"Lee, Ann\" <ann@example.com>", {"ann@example.com"}, "ann@example.com"},
      {"张三 <zhang@例子.中国>; 李四 <li@example.cn>", {"zhang@例子.中国", "li@example.cn"},
       "zhang@例子.中国"},
      // Unicode white space ends a run like a space does.
      {"<a\u3000b> <c\u00A0d> <e@f>", {"e@f"}, "e@f"},
      // A run without ">" yields nothing; a later "<" starts afresh.
      {"<a <b>", {"b"}, "b"},
      {"<<a>", {"<a"}, "<a"},
      {"x <a>> <b>", {"a>", "b"}, "a>"},
      {"<a>b<c>", {"a>b<c"}, "a>b<c"},
      {"<a\tb>\n<c>", {"c"}, "c"},
      {"unterminated <abc", {}, "unterminated <abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(address_formats(c.text), c.all);
    EXPECT_EQ(address_format(c.text), c.first);
  }
}

}  // namespace
