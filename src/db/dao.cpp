/*
 * Carries store operations to DB, naming the table where one is needed, and adds a count of
 * content writes and a memory of folders' UIDVALIDITY. Simple operations just pass DB's awaitable
 * on. Validity reads try the memory before the store, while set_uidvalidity and forget_folder drop
 * the folder's entry both before and after they write.
 */
#include "db/dao.h"

#include <exception>
#include <stdexcept>

namespace json = boost::json;
using boost::asio::awaitable;

MailDao::MailDao(std::string db_path) : db(std::move(db_path)) {}

// A plain function handing on DB's awaitable, so nothing runs until the caller awaits it. DB keeps
// the table name as a string_view across its waits: pass a literal.
awaitable<json::array> MailDao::query_setting(Conditions c) { return db.select("mail_setting", std::move(c)); }

awaitable<json::array> MailDao::query_account(Conditions c) { return db.select("mail_account", std::move(c)); }

awaitable<json::array> MailDao::query_box(Conditions c) { return db.select("mail_box", std::move(c)); }

awaitable<json::array> MailDao::query_content(Conditions c) { return db.select("mail_content", std::move(c)); }

awaitable<json::array> MailDao::query_title(Conditions c, std::string filter_sql, json::array filter_values) {
  return db.select("mail_title", std::move(c), std::move(filter_sql), std::move(filter_values));
}

awaitable<int64_t> MailDao::add_setting(json::object record) { return db.insert("mail_setting", std::move(record)); }

awaitable<int64_t> MailDao::add_account(json::object record) { return db.insert("mail_account", std::move(record)); }

awaitable<int64_t> MailDao::add_box(json::object record) { return db.insert("mail_box", std::move(record)); }

awaitable<int64_t> MailDao::add_title(json::object record) { return db.insert("mail_title", std::move(record)); }

namespace {
// Counts a content write once it has run, whether it stored or failed (some
// of a batch may be stored even then).
struct CountedWhenDone {
  std::atomic<std::uint64_t>& count;
  ~CountedWhenDone() { ++count; }
};
}  // namespace

awaitable<int64_t> MailDao::add_content(json::object record) {
  // This must be a coroutine: the guard then lives in its frame until the insert has ended. In a
  // plain function returning the awaitable, it would count before the write ran.
  const CountedWhenDone counted{content_writes_};
  co_return co_await db.insert("mail_content", std::move(record));
}

awaitable<std::vector<std::optional<std::string>>> MailDao::add_titles(std::vector<json::object> records) {
  return db.insert_each("mail_title", std::move(records));
}

awaitable<std::vector<std::optional<std::string>>> MailDao::add_contents(std::vector<json::object> records) {
  const CountedWhenDone counted{content_writes_};
  co_return co_await db.insert_each("mail_content", std::move(records));
}

awaitable<std::vector<std::optional<std::string>>> MailDao::add_contents_made(
    std::function<std::vector<json::object>()> make) {
  // Counts one per call, not per record, and also when `make` throws or gives no records.
  const CountedWhenDone counted{content_writes_};
  co_return co_await db.insert_each_made("mail_content", std::move(make));
}

awaitable<void> MailDao::update_record(std::string_view table, json::object& record) {
  auto it = record.find("id");
  if (it == record.end()) throw std::invalid_argument("update record has no id");
  json::value id = it->value();
  // stable_erase keeps the other keys in order: a route may reply with this
  // very record.
  record.stable_erase(it);
  // The record is copied into update, so the caller keeps its object minus `id`; a second call
  // with that object throws unless `id` is put back.
  co_await db.update(table, std::move(id), record);
}

awaitable<void> MailDao::update_setting(json::object& record) { return update_record("mail_setting", record); }

awaitable<void> MailDao::update_account(json::object& record) { return update_record("mail_account", record); }

awaitable<void> MailDao::update_title(json::object& record) { return update_record("mail_title", record); }

awaitable<void> MailDao::del_setting(json::value id) { return db.remove("mail_setting", "id", std::move(id)); }

awaitable<void> MailDao::del_title(json::value id) {
  // Two transactions, title first: contents are found by their title id, and
  // a content left behind by a failing second step is swept up when its
  // account is deleted.
  co_await db.remove("mail_title", "id", id);
  co_await db.remove("mail_content", "title_id", std::move(id));
}

awaitable<void> MailDao::del_box(json::value account_id) {
  return db.remove("mail_box", "account_id", std::move(account_id));
}

awaitable<json::array> MailDao::query_sql(std::string sql, json::array values) {
  return db.query_sql(std::move(sql), std::move(values));
}

awaitable<void> MailDao::excute_sql(std::string sql, json::array values) {
  return db.excute_sql(std::move(sql), std::move(values));
}

awaitable<json::array> MailDao::nocontent_title_list(std::string sql, json::array values) {
  return db.query_records("mail_title", std::move(sql), std::move(values));
}

namespace {
// Bound as account, folder, value by both set_uidvalidity and forget_folder; keep the order in
// step with them.
const char* const set_validity_sql =
    "insert or replace into mail_box_uidvalidity (\"account_id\", \"mail_box\", \"uidvalidity\") values (?, ?, ?)";
}

// The count moves even when no entry is held, because a read still under way has none yet. It is
// shared by all folders, so a write to one also keeps an overlapping read of another from being
// remembered.
void MailDao::forget_known_validity(int64_t account_id, const std::string& mail_box) {
  std::lock_guard guard(known_validity_.lock);
  known_validity_.folders.erase({account_id, mail_box});
  ++known_validity_.writes;
}

awaitable<std::optional<std::uint32_t>> MailDao::query_uidvalidity(int64_t account_id, std::string mail_box) {
  std::pair<int64_t, std::string> key(account_id, mail_box);
  std::uint64_t writes_before = 0;
  {
    std::lock_guard guard(known_validity_.lock);
    // A hit may hold nullopt: that a folder has no recorded value is remembered too.
    if (auto it = known_validity_.folders.find(key); it != known_validity_.folders.end()) co_return it->second;
    writes_before = known_validity_.writes;
  }
  const std::optional<std::uint32_t> recorded = co_await read_uidvalidity(account_id, std::move(mail_box));
  std::lock_guard guard(known_validity_.lock);
  // With 4 noted before the read, a set_uidvalidity that starts and ends meanwhile makes it 6; the
  // answer is then returned but not kept, as it may predate the write.
  if (known_validity_.writes == writes_before) known_validity_.folders[std::move(key)] = recorded;
  co_return recorded;
}

awaitable<std::optional<std::uint32_t>> MailDao::read_uidvalidity(int64_t account_id, std::string mail_box) {
  json::array values;
  values.emplace_back(account_id);
  values.emplace_back(std::move(mail_box));
  const json::array rows = co_await db.query_sql(
      "select \"uidvalidity\" from mail_box_uidvalidity where \"account_id\" = ? and \"mail_box\" = ?",
      std::move(values));
  // No row and a null value both come out as nullopt.
  if (rows.empty() || !rows.front().as_array().front().is_int64()) co_return std::nullopt;
  co_return static_cast<std::uint32_t>(rows.front().as_array().front().get_int64());
}

awaitable<void> MailDao::set_uidvalidity(int64_t account_id, std::string mail_box, std::uint32_t uidvalidity) {
  json::array values;
  values.emplace_back(account_id);
  values.emplace_back(mail_box);
  // Widened to int64 so that values up to 4294967295 stay positive; read_uidvalidity narrows them
  // back without loss.
  values.emplace_back(static_cast<int64_t>(uidvalidity));
  forget_known_validity(account_id, mail_box);
  std::exception_ptr failure;
  try {
    co_await db.excute_sql(set_validity_sql, std::move(values));
  } catch (...) {
    failure = std::current_exception();
  }
  // A read begun after the first drop can finish before the write commits and keep the old value;
  // this second drop removes it. The failure is held until here so that a failed write drops the
  // entry too.
  forget_known_validity(account_id, mail_box);
  if (failure) std::rethrow_exception(failure);
}

awaitable<void> MailDao::forget_folder(int64_t account_id, std::string mail_box, std::uint32_t uidvalidity) {
  json::array folder;
  folder.emplace_back(account_id);
  folder.emplace_back(mail_box);
  json::array record = folder;
  record.emplace_back(static_cast<int64_t>(uidvalidity));
  std::vector<std::pair<std::string, json::array>> statements;
  // Contents go first: the subselect finds them through the titles that the next statement
  // deletes.
  statements.emplace_back(
      "delete from mail_content where title_id in "
      "(select id from mail_title where mail_uid_id = ? and mail_box = ?)",
      folder);
  statements.emplace_back("delete from mail_title where mail_uid_id = ? and mail_box = ?", folder);
  statements.emplace_back(set_validity_sql, std::move(record));
  forget_known_validity(account_id, mail_box);
  std::exception_ptr failure;
  try {
    co_await db.excute_all(std::move(statements));
  } catch (...) {
    failure = std::current_exception();
  }
  forget_known_validity(account_id, mail_box);
  if (failure) std::rethrow_exception(failure);
}
