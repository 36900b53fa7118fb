#pragma once
// How the store's JSON values go into a statement's placeholders and come
// back out of its columns.
#include <span>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "db/fields.h"

namespace mb::sqlite {
class statement;
}

namespace db_values {

// Throws for a value no placeholder takes (a list, a map, an integer beyond
// 64 bits): checked before anything runs, so a bad value never reaches a
// half-done transaction.
void check_bindable(const boost::json::value& v);
void check_bindable(const boost::json::array& values);
// check_bindable without the throw.
bool bindable(const boost::json::value& v);

// true/false go in as 1/0.
void bind_value(mb::sqlite::statement& st, int index, const boost::json::value& v);
// Values into placeholders 1, 2, ... in order.
void bind_all(mb::sqlite::statement& st, const boost::json::array& values);

// The current row's column: a number, text (a blob's bytes as text) or null.
boost::json::value read_column(const mb::sqlite::statement& st, int column);

// "id", "host", ... for a select that maps rows onto records by position.
std::string column_list(std::string_view table);
// Every row left as a record with `keys` (the columns of a table, in the
// order column_list gives); throws when the statement selects other columns.
// `keys` points into the static column lists, so it may cross to a worker.
boost::json::array fetch_records(mb::sqlite::statement& st, std::span<const Field> keys);

}  // namespace db_values
