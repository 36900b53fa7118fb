// What a search word gives the word index: the trigrams every row with the
// word must hold, the two-character prefix of its trigrams, or nothing (scan).
#include "db/search_terms.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace {

using search_terms::Scan;
using search_terms::TrigramPrefix;
using search_terms::Trigrams;

// The lookup in a comparable form: "match:<query>", "prefix:<low>|<high>" or "scan".
std::string shown(const search_terms::Lookup& lookup) {
  if (const auto* t = std::get_if<Trigrams>(&lookup)) return "match:" + t->match;
  if (const auto* p = std::get_if<TrigramPrefix>(&lookup)) return "prefix:" + p->low + "|" + p->high;
  return "scan";
}

TEST(SearchTerms, PatternWords) {
  const struct {
    std::string word;
    std::string expected;
  } cases[] = {
      {"Alpha", R"(match:"Alp" AND "lph" AND "pha")"},
      // each trigram once
      {"aaaa", R"(match:"aaa")"},
      // wildcards split the word; only runs of three or more give trigrams
      {"l_nch", R"(match:"nch")"},
      {"ab%cde", R"(match:"cde")"},
      // a quote inside a term is doubled for the index's query syntax
      {"it\"s", R"(match:"it""" AND "t""s")"},
      {"客户报价", R"(match:"客户报" AND "户报价")"},
      // two characters: the trigrams that start with them, ASCII folded as the index folds
      {"客户", "prefix:客户|客戸"},
      {"OK", "prefix:ok|ol"},
      {"50%", "prefix:50|51"},
      {"%报价%单", "prefix:报价|报仸"},
      // letters with case beyond ASCII: the index's own folding is not ours to guess
      {"Éc", "scan"},
      {"ＡＢ", "scan"},
      // one character, wildcards alone, nothing: scan
      {"客", "scan"},
      {"a", "scan"},
      {"%", "scan"},
      {"_%_", "scan"},
      {"", "scan"},
      // what the index cannot be trusted with: malformed UTF-8, a NUL
      {"abc\xff", "scan"},
      {std::string("ab\0cd", 5), "scan"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(search_terms::lookup_pattern_word(c.word)), c.expected) << c.word;
  }
}

TEST(SearchTerms, LiteralTextsKeepTheirWildcardCharacters) {
  EXPECT_EQ(shown(search_terms::lookup_literal("a_b%c")), R"(match:"a_b" AND "_b%" AND "b%c")");
  EXPECT_EQ(shown(search_terms::lookup_literal("a%")), "prefix:a%|a&");
  EXPECT_EQ(shown(search_terms::lookup_any_literal({"ann@x", "bob"})), R"(match:("ann" AND "nn@") OR ("bob"))");
  // One address the index cannot narrow makes the whole look-up scan.
  EXPECT_EQ(shown(search_terms::lookup_any_literal({"ann@x", "bo"})), "scan");
  EXPECT_EQ(shown(search_terms::lookup_any_literal({})), "scan");
}

TEST(SearchTerms, LongWordsTakeAFewTrigramsThoseWithDigitsOrBeyondAsciiFirst) {
  EXPECT_EQ(shown(search_terms::lookup_pattern_word("quarterly 2041")),
            R"(match:"y 2" AND " 20" AND "204" AND "041" AND "qua" AND "uar" AND "art" AND "rte")");
  EXPECT_EQ(shown(search_terms::lookup_pattern_word("关于LED灯带报价的确认")),
            R"(match:"关于L" AND "于LE" AND "ED灯" AND "D灯带" AND "灯带报" AND "带报价" AND "报价的" AND "价的确")");
}

TEST(SearchTerms, AnAddressIsFoundByItsLocalPart) {
  EXPECT_EQ(shown(search_terms::lookup_literal("huang.min259@alibaba-inc.com")),
            R"(match:"in2" AND "n25" AND "259" AND "59@" AND "hua" AND "uan" AND "ang" AND "ng.")");
  // Too short a local part: the whole address.
  EXPECT_EQ(shown(search_terms::lookup_literal("li@qq.com")), R"(match:"li@" AND "i@q" AND "@qq" AND "qq." AND "q.c" AND ".co" AND "com")");
}

}  // namespace
