/*
 * Carries values between JSON and SQLite, in both directions. check_bindable refuses what has no
 * column form and bind_value writes the rest into placeholders, so the check belongs before the
 * binding. On the way back, fetch_records pairs columns with keys by position, which holds only
 * while the select uses the column order of column_list.
 */
#include "db/values.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include <boost/json/object.hpp>

#include "sqlite/sqlite.h"

namespace json = boost::json;

namespace db_values {

void check_bindable(const json::value& v) {
  switch (v.kind()) {
    case json::kind::array:
    case json::kind::object:
      throw std::invalid_argument("a list or map value cannot be stored");
    case json::kind::uint64:
      // SQLite integers are signed 64-bit: 9223372036854775807 passes, 9223372036854775808 throws.
      if (v.get_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        throw std::out_of_range("integer value too large to store");
      }
      return;
    default:
      return;
  }
}

// Runs the throwing check itself, so the two can't disagree about a value.
bool bindable(const json::value& v) {
  try {
    check_bindable(v);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void check_bindable(const json::array& values) {
  for (const auto& v : values) check_bindable(v);
}

void bind_value(mb::sqlite::statement& st, int index, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: st.bind_null(index); return;
    case json::kind::bool_: st.bind_int64(index, v.get_bool() ? 1 : 0); return;
    case json::kind::int64: st.bind_int64(index, v.get_int64()); return;
    // Relies on check_bindable having passed the value: only up to the signed maximum does the
    // cast keep the number.
    case json::kind::uint64: st.bind_int64(index, static_cast<int64_t>(v.get_uint64())); return;
    case json::kind::double_: st.bind_double(index, v.get_double()); return;
    case json::kind::string: st.bind_text(index, v.get_string()); return;
    default: check_bindable(v); return;  // throws
  }
}

void bind_all(mb::sqlite::statement& st, const json::array& values) {
  // SQLite numbers placeholders from 1, while columns are read from 0.
  int index = 1;
  for (const auto& v : values) bind_value(st, index++, v);
}

json::value read_column(const mb::sqlite::statement& st, int column) {
  switch (st.type(column)) {
    case mb::sqlite::column_type::integer: return st.column_int64(column);
    case mb::sqlite::column_type::real: return st.column_double(column);
    case mb::sqlite::column_type::text:
    case mb::sqlite::column_type::blob: return json::string(st.column_text(column));
    case mb::sqlite::column_type::null: break;
  }
  return nullptr;
}

std::string column_list(std::string_view table) {
  std::string out;
  for (const Field& f : fields(table)) {
    if (!out.empty()) out += ", ";
    out += '"';
    out += f.name;
    out += '"';
  }
  return out;
}

json::array fetch_records(mb::sqlite::statement& st, std::span<const Field> keys) {
  const int count = st.column_count();
  // Compared before the first step, so a mismatch reads no row. Only the count is tested; the
  // order is the caller's to keep.
  if (count != static_cast<int>(keys.size())) {
    throw std::invalid_argument("statement does not select the columns of the table in order");
  }
  json::array records;
  while (st.step()) {
    json::object record;
    record.reserve(keys.size());
    for (int i = 0; i < count; ++i) record.emplace(keys[static_cast<std::size_t>(i)].name, read_column(st, i));
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace db_values
