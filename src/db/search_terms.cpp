#include "db/search_terms.h"

#include <algorithm>
#include <cstddef>

#include "text/utf8.h"

namespace search_terms {

namespace {

// A long word needs no more than this many trigrams to find its rows: each
// one more only narrows what is already few, and costs a pass over its list
// (a whole pass over the store's ids for a trigram like "com").
constexpr std::size_t kMostTrigrams = 8;

// Trigrams with a digit or a character beyond ASCII name fewer rows than
// those of letters alone, so they go first.
bool telling(std::string_view trigram) {
  return std::any_of(trigram.begin(), trigram.end(), [](char c) {
    return (c >= '0' && c <= '9') || static_cast<unsigned char>(c) >= 0x80;
  });
}

// The characters of one run of text without wildcards, each as its bytes.
using Run = std::vector<std::string_view>;

// Characters that Unicode case folding leaves alone, besides ASCII: the
// scripts of Chinese, Japanese and Korean mail and their punctuation. Only
// two-character runs of these (or ASCII, folded here as the index folds it)
// can be looked up by prefix: elsewhere the folded form is the index's own
// business.
bool caseless(char32_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF20) || (c >= 0xFF3B && c <= 0xFF40) ||
         (c >= 0xFF5B && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x3FFFF);
}

// The runs of `text` between wildcards (none when `wildcards` is false), or
// false when the text holds what the index cannot be trusted with: malformed
// UTF-8 or a NUL.
bool split_runs(std::string_view text, bool wildcards, std::vector<Run>& runs) {
  runs.assign(1, Run{});
  for (std::size_t pos = 0; pos < text.size();) {
    const mb::text::utf8_step step = mb::text::utf8_next(text, pos);
    if (!step.valid || step.code_point == 0) return false;
    const std::string_view character = text.substr(pos, step.length);
    pos += step.length;
    if (wildcards && (character == "%" || character == "_")) {
      if (!runs.back().empty()) runs.emplace_back();
      continue;
    }
    runs.back().push_back(character);
  }
  return true;
}

std::string quoted(std::string_view term) {
  std::string out = "\"";
  for (char c : term) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// The trigrams that start with `low`. Its last byte is ASCII or a
// continuation byte: one more stays a byte, and every text that starts with
// `low` sorts below the result.
TrigramPrefix prefix_of(std::string low, bool exact) {
  std::string high = low;
  high.back() = static_cast<char>(static_cast<unsigned char>(high.back()) + 1);
  return TrigramPrefix{std::move(low), std::move(high), exact};
}

Lookup lookup_runs(std::string_view text, bool wildcards) {
  std::vector<Run> runs;
  if (!split_runs(text, wildcards, runs)) return Scan{};
  // One run of one to three characters, nothing around it: what the index
  // finds for it may be what LIKE finds.
  const bool one_run = runs.size() == 1 && (!wildcards || text.find_first_of("%_") == std::string_view::npos);
  auto folds_as_like = [](const Run& run) {
    return std::all_of(run.begin(), run.end(),
                       [](std::string_view character) { return like_folding(mb::text::utf8_next(character, 0).code_point); });
  };

  std::vector<std::string> trigrams;
  for (const Run& run : runs) {
    for (std::size_t i = 0; i + 3 <= run.size(); ++i) {
      std::string trigram;
      for (std::size_t k = i; k < i + 3; ++k) trigram.append(run[k]);
      if (std::find(trigrams.begin(), trigrams.end(), trigram) == trigrams.end()) trigrams.push_back(std::move(trigram));
    }
  }
  if (!trigrams.empty()) {
    const bool exact = one_run && runs.front().size() == 3 && folds_as_like(runs.front());
    std::stable_partition(trigrams.begin(), trigrams.end(), [](const std::string& t) { return telling(t); });
    if (trigrams.size() > kMostTrigrams) trigrams.resize(kMostTrigrams);
    std::string match;
    for (const std::string& trigram : trigrams) {
      if (!match.empty()) match += " AND ";
      match += quoted(trigram);
    }
    return Trigrams{std::move(match), exact};
  }

  for (const Run& run : runs) {
    if (run.size() != 2) continue;
    std::string low;
    bool usable = true;
    for (std::string_view character : run) {
      const char32_t c = mb::text::utf8_next(character, 0).code_point;
      if (c < 0x80) {
        low += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      } else if (caseless(c)) {
        low.append(character);
      } else {
        usable = false;
      }
    }
    if (!usable) continue;
    return prefix_of(std::move(low), one_run && folds_as_like(run));
  }

  // One Chinese, Japanese or Korean character: the trigrams that start with
  // it. Their rows are few beside a scan's (such a character is followed by
  // few others), unlike those of a letter or digit, which start trigrams in
  // almost every row: those still scan.
  for (const Run& run : runs) {
    if (run.size() != 1) continue;
    const char32_t c = mb::text::utf8_next(run.front(), 0).code_point;
    if (c < 0x80 || !caseless(c)) continue;
    return prefix_of(std::string(run.front()), one_run && folds_as_like(run));
  }
  return Scan{};
}

}  // namespace

bool like_folding(char32_t c) {
  if (c < 0x80) {
    return c != static_cast<unsigned char>(kEndMarker.front()) && c != 'k' && c != 'K' && c != 's' && c != 'S';
  }
  return c <= 0xFFFF && caseless(c);
}

bool exact(const Lookup& lookup) {
  if (const auto* trigrams = std::get_if<Trigrams>(&lookup)) return trigrams->exact;
  if (const auto* prefix = std::get_if<TrigramPrefix>(&lookup)) return prefix->exact;
  return false;
}

Lookup lookup_pattern_word(std::string_view word) { return lookup_runs(word, true); }

Lookup lookup_literal(std::string_view text) {
  // An address's domain is shared by everyone at it; its local part tells
  // the one correspondent: its trigrams alone find the rows.
  const std::size_t at = text.find('@');
  if (at != std::string_view::npos && at >= 3) {
    Lookup local = lookup_runs(text.substr(0, at + 1), false);
    if (auto* trigrams = std::get_if<Trigrams>(&local)) {
      // The rows with the local part: more than those with the address.
      trigrams->exact = false;
      return local;
    }
  }
  return lookup_runs(text, false);
}

Lookup lookup_any_literal(const std::vector<std::string>& texts) {
  std::string match;
  bool all_exact = true;
  for (const std::string& text : texts) {
    const Lookup one = lookup_literal(text);
    const Trigrams* trigrams = std::get_if<Trigrams>(&one);
    if (!trigrams) return Scan{};
    if (!match.empty()) match += " OR ";
    match += "(" + trigrams->match + ")";
    all_exact = all_exact && trigrams->exact;
  }
  if (match.empty()) return Scan{};
  return Trigrams{std::move(match), all_exact};
}

}  // namespace search_terms
