#pragma once
// What the search indexes (db/search_index.h) can tell about "the text
// contains `word`" in a LIKE test, worked out from the word alone. Pure
// functions over text; nothing here touches the store.
//
// The indexes only narrow the rows: every candidate is still put to the very
// LIKE test the search states, so an answer from an index is the answer of
// the scan. What matters here is that no row the LIKE test passes is left out
// of the candidates:
//   - a literal run of three or more characters in the text gives each of its
//     three-character pieces (trigrams) to the index;
//   - the index folds case (Unicode), LIKE folds A-Z only: folding more finds
//     more candidates, never fewer;
//   - every indexed value ends in two marker characters, so each character of
//     the text starts a trigram and a run of one or two characters is found
//     as the prefix of the trigrams that start with it.
//
// For some words the index's rows are already exactly those that pass the
// LIKE test (`exact`): a word of one to three characters without wildcards
// (one trigram, or the trigrams that start with its characters), every
// character of it one that the index tells apart from all others just as
// LIKE does (like_folding). For these a search need not read the rows the
// index gives; it still tests the rows not yet indexed.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace search_terms {

// Appended to each indexed value (SQL: char(1, 1)).
inline constexpr std::string_view kEndMarker = "\x01\x01";

// The rows whose indexed text holds every one of these trigrams: an FTS5
// query of quoted terms joined by AND.
struct Trigrams {
  std::string match;
  bool exact = false;
};

// The rows with a trigram in [low, high): the trigrams that start with one
// run of two characters (or of one Chinese, Japanese or Korean character),
// read from the index's vocabulary.
struct TrigramPrefix {
  std::string low;
  std::string high;
  bool exact = false;
};

// The index cannot narrow this search: scan.
struct Scan {};

using Lookup = std::variant<Trigrams, TrigramPrefix, Scan>;

// Whether the characters that the index (FTS5's trigram tokenizer, folding
// case) takes for `c` are exactly those that LIKE takes for it: `c` alone, or
// for the letters A-Z both cases. Not so for letters with case beyond ASCII
// (the index folds É and é together, LIKE does not), for "k" and "s" (the
// index folds the Kelvin sign and the long s onto them), for the end marker's
// character, and for characters beyond the Basic Multilingual Plane (the
// index writes a malformed sequence of more than four bytes as one of them).
bool like_folding(char32_t c);

// Whether the index answers this lookup exactly (see above).
bool exact(const Lookup& lookup);

// For a word that a LIKE pattern "%word%" holds with "%" and "_" as
// wildcards (the words a user types).
Lookup lookup_pattern_word(std::string_view word);

// For a text matched literally (an address escaped for LIKE ... ESCAPE).
Lookup lookup_literal(std::string_view text);

// One lookup that finds the candidates of any of the texts (the CRM
// look-up's addresses, each matched literally): Trigrams whose query joins
// each text's terms with OR, or Scan when one of them cannot use the index.
Lookup lookup_any_literal(const std::vector<std::string>& texts);

}  // namespace search_terms
