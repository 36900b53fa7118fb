/*
 * Opens a connection for each call, runs one query and turns the result into JSON by the type
 * SQLite reports for each value. store_value() builds on store_rows() and insists on a single
 * cell.
 */
#include "harness/store_file.h"

#include <stdexcept>

#include <boost/json/value.hpp>

#include "sqlite/sqlite.h"

namespace mb_test {

boost::json::array store_rows(const std::string& path, const std::string& sql) {
  mb::sqlite::connection db(path, mb::sqlite::open_mode::read_write, 5000);
  mb::sqlite::statement stmt = db.prepare(sql);
  boost::json::array rows;
  while (stmt.step()) {
    boost::json::array row;
    for (int i = 0; i < stmt.column_count(); ++i) {
      // The type is asked per row, since a SQLite column can hold different types; whatever the
      // first three cases do not take is read as text.
      switch (stmt.type(i)) {
        case mb::sqlite::column_type::integer: row.emplace_back(stmt.column_int64(i)); break;
        case mb::sqlite::column_type::real: row.emplace_back(stmt.column_double(i)); break;
        case mb::sqlite::column_type::null: row.emplace_back(nullptr); break;
        default: row.emplace_back(boost::json::string(stmt.column_text(i))); break;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

boost::json::value store_value(const std::string& path, const std::string& sql) {
  const boost::json::array rows = store_rows(path, sql);
  // [[3]] gives 3, while no rows, two rows or two columns throw.
  if (rows.size() != 1 || rows[0].as_array().size() != 1) throw std::runtime_error("not a single value: " + sql);
  return rows[0].as_array()[0];
}

}  // namespace mb_test
