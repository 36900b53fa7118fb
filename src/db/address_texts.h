#pragma once
// The distinct "from" and "to" texts of each account's titles, with how many
// titles hold each, in a table of their own, so that the address look-up
// reads a few thousand short texts instead of every title that holds its
// keyword. Additive: the mail tables stay as they are.
//
// Counted as the word indexes are kept (db/search_index.h): a title is
// counted exactly when its id is below the table's mark in
// search_index_state; triggers on mail_title keep the counted titles in step
// inside the transaction of whatever statement changes or deletes them (any
// program's), and the titles from the mark on (new mail, and at the first
// start every title stored before the table) are counted later in batches of
// their own, so that a header window's transaction never pays for it. The
// look-up reads those waiting titles itself.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>

namespace address_texts {

inline constexpr std::string_view kTable = "search_address_texts";

// The table, its row of search_index_state (the state table must exist) and
// its triggers, each made only when missing.
std::vector<std::string> schema();

// Counts the waiting titles of one batch (the index's tail machinery,
// db/search_index.cpp, then moves the mark past them in the same
// transaction). Value: the batch size.
std::string count_batch();

// One row when the store has the table (one made by other means, or where
// making it failed, has not: the look-up reads the titles).
std::string available_sql();

// The texts of "from" (first column 0), then of "to" (1), that hold a
// literal pattern (LIKE ... ESCAPE '\'), over the titles of the accounts,
// each text once, in text order: the rows of list_queries::address_texts_of_both.
// Values: account ids...; then for each of the two: account ids..., pattern,
// pattern.
std::string matching(std::size_t account_count);
// matching's values for these accounts and literal pattern.
boost::json::array matching_values(const boost::json::array& accounts, std::string_view pattern);

}  // namespace address_texts
