#pragma once
// Reading the service's real store file from a test, on a connection of the
// test's own (the service's connections are untouched).
#include <string>

#include <boost/json/array.hpp>

namespace mb_test {

// The rows of `sql` on the SQLite file at `path`, each a JSON array of its
// columns in order: integers, reals, text, null. No values are bound, so
// `sql` must be fixed text written in the test.
boost::json::array store_rows(const std::string& path, const std::string& sql);

// The single value of a one-row, one-column query (e.g. a count).
boost::json::value store_value(const std::string& path, const std::string& sql);

}  // namespace mb_test
