#pragma once
// The distinct "from" and "to" texts of each account's titles, with how many
// titles hold each, in a table of their own (search_address_texts), so that
// the address look-up reads a few thousand short texts instead of every
// title that holds its keyword. Triggers on mail_title keep it exact inside
// the transaction of whatever statement adds, changes or deletes a title
// (any program's); a store's existing titles are counted when it is made.
// Additive: the mail tables stay as they are.
#include <cstddef>
#include <string>

namespace mb::sqlite {
class connection;
}

namespace address_texts {

// Makes the table and its triggers where they are missing, counting the
// titles already stored into a table made now, in one transaction.
void create(mb::sqlite::connection& db);

// Whether the store has the table (one made by other means, or where making
// it failed, has not: the look-up reads the titles).
std::string available_sql();

// The texts of "from" (first column 0), then of "to" (1), that hold a
// literal pattern (LIKE ... ESCAPE '\'), over the titles of the accounts,
// each text once, in text order: the rows of list_queries::address_texts_of_both.
// Values: account ids..., pattern, account ids..., pattern.
std::string matching(std::size_t account_count);

}  // namespace address_texts
