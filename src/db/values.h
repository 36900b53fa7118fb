#pragma once
// How the store's JSON values go into a statement's placeholders and come
// back out of its columns.
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace mb::sqlite {
class statement;
}

namespace db_values {

// Throws for a value no placeholder takes (a list, a map, an integer beyond
// 64 bits): checked before anything runs, so a bad value never reaches a
// half-done transaction.
void check_bindable(const boost::json::value& v);
void check_bindable(const boost::json::array& values);

// true/false go in as 1/0.
void bind_value(mb::sqlite::statement& st, int index, const boost::json::value& v);
// Values into placeholders 1, 2, ... in order.
void bind_all(mb::sqlite::statement& st, const boost::json::array& values);

// The current row's column: a number, text (a blob's bytes as text) or null.
boost::json::value read_column(const mb::sqlite::statement& st, int column);

}  // namespace db_values
