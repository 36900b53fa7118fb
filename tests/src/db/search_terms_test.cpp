// What a search word gives the word index: the trigrams every row with the
// word must hold, the two-character prefix of its trigrams, or nothing (scan);
// and whether the index's rows are then exactly the LIKE test's, checked
// character by character against SQLite's own tokenizer.
#include "db/search_terms.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "sqlite/sqlite.h"
#include "text/utf8.h"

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
      // one Chinese, Japanese or Korean character: the trigrams that start with it
      {"客", "prefix:客|宣"},
      {"%报%", "prefix:报|抦"},
      {"款%价", "prefix:款|欿"},
      {"ア", "prefix:ア|ィ"},
      // any other single character, wildcards alone, nothing: scan
      {"a", "scan"},
      {"é", "scan"},
      {"5%", "scan"},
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

TEST(SearchTerms, ExactOnlyForTwoOrThreeCharactersThatFoldAsLikeFolds) {
  const struct {
    std::string word;
    bool exact;
  } cases[] = {
      {"pdf", true},
      {"PDF", true},
      {"ON", true},
      {"客户", true},
      {"报价单", true},
      {"123", true},
      {"12", true},
      {"@x.", true},
      {"it's", false},  // four characters: its trigrams may lie apart in a row
      {"Alpha", false},
      {"客户报价", false},
      // "k" and "s": the index takes the Kelvin sign and the long s for them
      {"ok?", false},
      {"as", false},
      {"SMS", false},
      // letters with case beyond ASCII: the index folds, LIKE does not
      {"éco", false},
      {"σας", false},
      {"ＡＢＣ", false},
      // beyond the Basic Multilingual Plane
      {"\xF0\xA0\x80\x80\xF0\xA0\x80\x81", false},
      // the end marker's character
      {"lo\x01", false},
      {"\x01\x01", false},
      // a wildcard anywhere
      {"a_c", false},
      {"%ab", false},
      {"abc%", false},
      {"50%", false},
      {"客", true},
      {"款%价", false},
      // what scans is never exact
      {"a", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(search_terms::exact(search_terms::lookup_pattern_word(c.word)), c.exact) << c.word;
  }
  // Literal texts: "%" and "_" are characters like any other, but a local
  // part stands for more than its address.
  EXPECT_TRUE(search_terms::exact(search_terms::lookup_literal("a%_")));
  EXPECT_FALSE(search_terms::exact(search_terms::lookup_literal("ann@x.com")));
  EXPECT_TRUE(search_terms::exact(search_terms::lookup_any_literal({"ann", "bob"})));
  EXPECT_FALSE(search_terms::exact(search_terms::lookup_any_literal({"ann", "bobby"})));
}

// Every character from U+0001 to U+10FFFF through an FTS5 table of the word
// indexes' tokenizer: the character each is indexed as (the first of the
// trigram it starts), by code point (0 for the surrogates, which are none).
std::vector<char32_t> indexed_as_of_every_character() {
  constexpr char32_t kEnd = 0x110000;
  mb::sqlite::connection db(":memory:", mb::sqlite::open_mode::create, 5000);
  db.exec("create virtual table folds using fts5(x, tokenize = 'trigram case_sensitive 0', detail = full)");
  db.exec("create virtual table folds_terms using fts5vocab(folds, instance)");
  std::vector<char32_t> all;
  for (char32_t c = 1; c < kEnd; ++c) {
    if (c < 0xD800 || c > 0xDFFF) all.push_back(c);
  }
  constexpr size_t kPerRow = 8192;
  {
    auto insert = db.prepare("insert into folds (rowid, x) values (?, ?)");
    for (size_t start = 0; start < all.size(); start += kPerRow) {
      std::string row;
      for (size_t i = start; i < std::min(all.size(), start + kPerRow); ++i) mb::text::utf8_append(row, all[i]);
      row += "\x01\x01";
      insert.bind_int64(1, static_cast<int64_t>(start / kPerRow));
      insert.bind_text(2, row);
      insert.run();
      insert.reset();
    }
  }
  std::vector<char32_t> indexed_as(kEnd, 0);
  size_t seen = 0;
  auto terms = db.prepare("select \"term\", \"doc\", \"offset\" from folds_terms");
  while (terms.step()) {
    const size_t at = static_cast<size_t>(terms.column_int64(1)) * kPerRow + static_cast<size_t>(terms.column_int64(2));
    if (at >= all.size()) continue;
    indexed_as[all[at]] = mb::text::utf8_next(terms.column_text(0), 0).code_point;
    ++seen;
  }
  EXPECT_EQ(seen, all.size());
  return indexed_as;
}

char32_t like_folded(char32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// For every character like_folding admits, the characters the index takes
// for it are exactly those LIKE takes for it.
TEST(SearchTerms, LikeFoldingAgreesWithTheIndexTokenizer) {
  const std::vector<char32_t> indexed_as = indexed_as_of_every_character();
  // Per indexed character, the LIKE class of the characters indexed as it;
  // per LIKE class, what its characters are indexed as; kMixed where they
  // differ.
  constexpr char32_t kNone = 0;
  constexpr char32_t kMixed = 0xFFFFFFFF;
  std::vector<char32_t> like_of_indexed(indexed_as.size(), kNone);
  std::vector<char32_t> indexed_of_like(indexed_as.size(), kNone);
  auto meet = [&](char32_t& slot, char32_t value) { slot = slot == kNone || slot == value ? value : kMixed; };
  for (char32_t c = 1; c < indexed_as.size(); ++c) {
    if (indexed_as[c] == kNone) continue;
    meet(like_of_indexed.at(indexed_as[c]), like_folded(c));
    meet(indexed_of_like[like_folded(c)], indexed_as[c]);
  }
  for (char32_t c = 1; c < indexed_as.size(); ++c) {
    if (indexed_as[c] == kNone || !search_terms::like_folding(c)) continue;
    ASSERT_EQ(like_of_indexed[indexed_as[c]], like_folded(c)) << "U+" << std::hex << static_cast<uint32_t>(c);
    ASSERT_EQ(indexed_of_like[like_folded(c)], indexed_as[c]) << "U+" << std::hex << static_cast<uint32_t>(c);
  }
  for (const char32_t c : {U'a', U'Z', U'1', U'%', U'客', U'の', U'한', U'，'}) {
    EXPECT_TRUE(search_terms::like_folding(c)) << static_cast<uint32_t>(c);
  }
  for (const char32_t c : {U'k', U'S', U'\x01', U'é', U'σ', U'Ａ', U'\U00020000'}) {
    EXPECT_FALSE(search_terms::like_folding(c)) << static_cast<uint32_t>(c);
  }
}

}  // namespace
