#pragma once
// MailDao: the one facade through which every route reads and writes the
// store. Each operation is a coroutine to be awaited on the event loop; the
// statement runs on a worker of `db`'s pool and the awaiting coroutine resumes
// on its own executor with the records, the id or nothing, or with the
// store's error as an exception.
//
// Column names from records and conditions must be columns of the operation's
// table, else the operation fails before anything runs. Values are bound,
// never written into statement text; true/false are stored as 1/0, a list or
// map value fails the operation. Records are objects whose keys follow the
// table's column order.
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <optional>
#include <utility>
#include <vector>

#include "db/db.h"
#include "db/page_marks.h"
#include "db/search_directory.h"

class MailDao {
 public:
  // The facade on the store file at `db_path`. The service makes one at
  // start, after create_db, and hands it to every handler; a test or tool
  // makes its own.
  explicit MailDao(std::string db_path);

  // Equality queries: rows where every condition holds. At least one
  // condition is needed (with none the statement is incomplete and fails).
  boost::asio::awaitable<boost::json::array> query_setting(Conditions c);
  boost::asio::awaitable<boost::json::array> query_account(Conditions c);
  boost::asio::awaitable<boost::json::array> query_box(Conditions c);
  boost::asio::awaitable<boost::json::array> query_content(Conditions c);
  // As above, then one blank and `filter_sql`, a fixed piece of statement
  // text whose "?" take `filter_values` in order. A tail used without
  // conditions starts with a condition; after conditions, with "and" or an
  // order/group/limit clause.
  boost::asio::awaitable<boost::json::array> query_title(Conditions c, std::string filter_sql = {},
                                                         boost::json::array filter_values = {});

  // Inserts; each gives the row id of its own insert.
  boost::asio::awaitable<int64_t> add_setting(boost::json::object record);
  boost::asio::awaitable<int64_t> add_account(boost::json::object record);
  boost::asio::awaitable<int64_t> add_box(boost::json::object record);
  boost::asio::awaitable<int64_t> add_title(boost::json::object record);
  boost::asio::awaitable<int64_t> add_content(boost::json::object record);
  // Title records of one header window, likewise.
  boost::asio::awaitable<std::vector<std::optional<std::string>>> add_titles(
      std::vector<boost::json::object> records);
  // Content records of one body batch, in one transaction when all go in,
  // else each alone; per record, in order: empty when stored, else the
  // failure's text.
  boost::asio::awaitable<std::vector<std::optional<std::string>>> add_contents(
      std::vector<boost::json::object> records);
  // As add_contents, for the records `make` gives; it runs on the store's
  // writer just before they go in (DB::insert_each_made).
  boost::asio::awaitable<std::vector<std::optional<std::string>>> add_contents_made(
      std::function<std::vector<boost::json::object>()> make);
  // How many times add_content, add_contents or add_contents_made has returned (or failed) on
  // this facade. A body batch compares the count from before its selection
  // with the count once it holds its titles: unchanged, none of them can
  // have had a body stored meanwhile.
  std::uint64_t content_writes() const { return content_writes_; }

  // Updates by id. `id` is taken out of the caller's record as soon as the
  // operation starts (before it first waits), so the caller's record no
  // longer holds it; the other keys set their columns. The record must stay
  // alive until the operation has started. A record without `id` fails; one
  // with nothing else fails as a store error.
  boost::asio::awaitable<void> update_setting(boost::json::object& record);
  boost::asio::awaitable<void> update_account(boost::json::object& record);
  boost::asio::awaitable<void> update_title(boost::json::object& record);

  // Deletes; matching no row is not a failure.
  boost::asio::awaitable<void> del_setting(boost::json::value id);
  // The title, then (a second transaction) its contents.
  boost::asio::awaitable<void> del_title(boost::json::value id);
  // Every folder of the account.
  boost::asio::awaitable<void> del_box(boost::json::value account_id);

  // Raw statements: fixed text with "?" placeholders, values bound in order.
  // query_sql gives rows as positional lists; nocontent_title_list gives
  // title records (the statement selects mail_title's columns in order).
  boost::asio::awaitable<boost::json::array> query_sql(std::string sql, boost::json::array values);
  boost::asio::awaitable<void> excute_sql(std::string sql, boost::json::array values);
  boost::asio::awaitable<boost::json::array> nocontent_title_list(std::string sql,
                                                                  boost::json::array values);

  // The folder's recorded UIDVALIDITY (db/folder_validity.h), if any. Kept
  // in memory once read: every body batch and message route asks for it, and
  // every write of it goes through set_uidvalidity or forget_folder below.
  boost::asio::awaitable<std::optional<std::uint32_t>> query_uidvalidity(int64_t account_id,
                                                                         std::string mail_box);
  boost::asio::awaitable<void> set_uidvalidity(int64_t account_id, std::string mail_box,
                                               std::uint32_t uidvalidity);
  // The folder holds other messages under `uidvalidity` now: in one
  // transaction, its stored titles and their contents go (attachment files
  // stay) and the new value is recorded.
  boost::asio::awaitable<void> forget_folder(int64_t account_id, std::string mail_box,
                                             std::uint32_t uidvalidity);

  DB db;
  // Where titles and contents live, for searches with many hits.
  search_directory::Shelf search_directory;
  // Where deep pages of each folder's list start.
  page_marks::Shelf page_marks;
  // Whether the store counts its address texts, once asked
  // (search_index::counts_address_texts); on the event loop only.
  std::optional<bool> address_texts_counted;

 private:
  boost::asio::awaitable<void> update_record(std::string_view table, boost::json::object& record);
  boost::asio::awaitable<std::optional<std::uint32_t>> read_uidvalidity(int64_t account_id, std::string mail_box);

  // The recorded UIDVALIDITY of folders read since the last write of theirs.
  // A write drops the folder's entry when it starts and again when it ends,
  // and a read that overlapped any write keeps its answer to itself, as the
  // writes may have committed in another order than they were answered in.
  struct KnownValidity {
    std::mutex lock;
    std::map<std::pair<int64_t, std::string>, std::optional<std::uint32_t>> folders;
    std::uint64_t writes = 0;  // writes started or ended so far
  };
  KnownValidity known_validity_;
  std::atomic<std::uint64_t> content_writes_{0};
  void forget_known_validity(int64_t account_id, const std::string& mail_box);
};
