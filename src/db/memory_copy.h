#pragma once
// A copy of part of the store held in memory beside it (the search
// directory, the folder lists' page marks): read on a reader in the
// background, kept on the event loop, and used only inside a read
// transaction that finds it still of the store's generation
// (db/search_directory.h). What is common to every such copy: when it is
// read again, and how a question reaches it.
//
// A Copy gives:
//   static constexpr std::string_view kName;  // for the log: "<kName> read: ..."
//   static std::shared_ptr<const Copy> read(mb::sqlite::connection&);  // in the caller's transaction; null: none
//   std::string described() const;  // what was read, for the log
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "db/db.h"
#include "sqlite/sqlite.h"

namespace memory_copy {

// The log lines of a copy named `name` (kName): what was read, and a failure
// (at `error` level, else debug).
void log_read(std::string_view name, const std::string& described);
void log_failure(std::string_view name, const char* what, bool error);

// The service's copy: touched on the event loop only.
template <class Copy>
struct Shelf {
  std::shared_ptr<const Copy> copy;
  bool reading = false;
  // Asked since it was last read: whether reading it again ahead of the next
  // question (after the store changed) is worth its reading.
  bool asked = false;
};

// Reads the copy anew, unless a read is under way already. Logs a failure
// and keeps the last copy.
template <class Copy>
boost::asio::awaitable<void> refresh(DB& db, Shelf<Copy>& shelf) {
  if (shelf.reading) co_return;
  shelf.reading = true;
  shelf.asked = false;
  try {
    auto read = std::make_shared<std::shared_ptr<const Copy>>();
    // Built outside the co_await (async/co_await_temporaries.h).
    std::function<void(mb::sqlite::connection&)> reading = [read](mb::sqlite::connection& c) { *read = Copy::read(c); };
    co_await db.read_together(std::move(reading));
    shelf.copy = std::move(*read);
    if (shelf.copy) log_read(Copy::kName, shelf.copy->described());
  } catch (const std::exception& failure) {
    log_failure(Copy::kName, failure.what(), true);
  }
  shelf.reading = false;
}

// Puts `question` to the shelf's copy, in one read transaction with whatever
// statements it runs; it tells whether it found the copy stale. Nothing is
// asked while the shelf holds no copy, and a store failure is logged (the
// caller's statements may still answer, or fail in the store's own words).
// A copy missing or stale is read anew in the background meanwhile.
template <class Copy>
boost::asio::awaitable<void> ask(DB& db, Shelf<Copy>& shelf,
                                 std::function<bool(mb::sqlite::connection&, const Copy&)> question) {
  const std::shared_ptr<const Copy> copy = shelf.copy;
  shelf.asked = true;
  bool stale = !copy;
  if (copy) {
    try {
      auto found_stale = std::make_shared<bool>(false);
      // Built outside the co_await (async/co_await_temporaries.h).
      std::function<void(mb::sqlite::connection&)> asking = [found_stale, copy,
                                                            question = std::move(question)](mb::sqlite::connection& c) {
        *found_stale = question(c, *copy);
      };
      co_await db.read_together(std::move(asking));
      stale = *found_stale;
    } catch (const mb::sqlite::error& failure) {
      log_failure(Copy::kName, failure.what(), false);
    }
  }
  if (stale && !shelf.reading) {
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, refresh(db, shelf), boost::asio::detached);
  }
}

}  // namespace memory_copy
