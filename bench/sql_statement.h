#pragma once
// Statements as the routes build them, written out for the sqlite3 tool so
// a benchmark can time the same SQL beside the service.
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "db/fields.h"

namespace bench {

// One statement as the sqlite3 tool should run it: text and its values.
struct Statement {
  std::string sql;
  boost::json::array values;
};

inline std::string sql_literal(const boost::json::value& v) {
  if (v.is_int64()) return std::to_string(v.get_int64());
  std::string out = "'";
  for (char c : v.as_string()) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// What query_title / query_box / query_account send for equality conditions
// and a tail.
inline std::string select_text(std::string_view table, const std::vector<std::string>& columns,
                               std::string_view tail) {
  std::string cols;
  for (const Field& f : fields(table)) cols += (cols.empty() ? "\"" : ", \"") + std::string(f.name) + "\"";
  std::string sql = "select " + cols + " from " + std::string(table) + " where 1=1 and ";
  for (std::size_t i = 0; i < columns.size(); ++i) sql += (i ? " and \"" : "\"") + columns[i] + "\"=?";
  if (!tail.empty()) sql += " " + std::string(tail);
  return sql;
}

}  // namespace bench
