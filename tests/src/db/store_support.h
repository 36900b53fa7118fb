#pragma once
// Support shared by the store tests: a private folder per test, running a
// coroutine to its end on a real io_context, and reading the file directly.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/value.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <stdexcept>
#include <string>

#include "harness/temp_dir.h"
#include "sqlite/sqlite.h"

namespace store_test {

using TempDir = mb_test::TempDir;

// Runs `aw` on a fresh io_context on this thread until it completes, and
// hands back its value or rethrows its failure.
template <class T>
T run_loop(boost::asio::awaitable<T> aw) {
  boost::asio::io_context loop;
  auto result = boost::asio::co_spawn(loop, std::move(aw), boost::asio::use_future);
  loop.run();
  return result.get();
}

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A connection of the test's own on the store file, beside the pool's.
inline mb::sqlite::connection open_raw(const std::string& path) {
  return mb::sqlite::connection(path, mb::sqlite::open_mode::read_write, 5000);
}

inline int64_t scalar(mb::sqlite::connection& db, const std::string& sql) {
  auto st = db.prepare(sql);
  if (!st.step()) throw std::runtime_error("no row: " + sql);
  return st.column_int64(0);
}

inline std::string text(mb::sqlite::connection& db, const std::string& sql) {
  auto st = db.prepare(sql);
  if (!st.step()) throw std::runtime_error("no row: " + sql);
  return std::string(st.column_text(0));
}

}  // namespace store_test
