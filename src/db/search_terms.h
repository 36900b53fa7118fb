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
//     the text starts a trigram and a two-character run is found as the
//     prefix of the trigrams that start with it.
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
};

// The rows with a trigram in [low, high): the trigrams that start with one
// two-character run, read from the index's vocabulary.
struct TrigramPrefix {
  std::string low;
  std::string high;
};

// The index cannot narrow this search: scan.
struct Scan {};

using Lookup = std::variant<Trigrams, TrigramPrefix, Scan>;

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
