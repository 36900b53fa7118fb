#include "db/page_marks.h"

#include <algorithm>
#include <functional>
#include <string_view>


#include "db/dao.h"
#include "db/fields.h"
#include "db/list_queries.h"
#include "db/search_directory.h"
#include "db/values.h"
#include "log/log.h"
#include "sqlite/sqlite.h"

namespace json = boost::json;

namespace page_marks {

namespace {

// Every folder's list in one walk of the folders' index, backwards: each
// folder's titles come together, in the order its list gives them.
constexpr std::string_view kWalkSql =
    "select \"mail_uid_id\", \"mail_box\", \"uuid\" from mail_title "
    "order by \"mail_uid_id\" desc, \"mail_box\" desc, \"uuid\" desc, \"id\" desc";

}  // namespace

std::shared_ptr<const Marks> Marks::read(mb::sqlite::connection& db) {
  const std::optional<std::int64_t> now = search_directory::generation(db);
  if (!now) return nullptr;
  auto marks = std::make_shared<Marks>();
  marks->generation_ = *now;

  // The folder being walked: its marks, or none while its rows are passed by.
  std::vector<Mark>* list = nullptr;
  std::int64_t account = 0;
  std::string folder;
  bool in_folder = false;
  std::int64_t position = 0;
  std::int64_t next_mark = 0;
  std::int64_t last_uuid = 0;

  auto st = db.prepare(kWalkSql);
  while (st.step()) {
    // Titles of an account that is not a whole number, or of a folder whose
    // name is not text, are no list the route can ask for by these keys.
    if (st.type(0) != mb::sqlite::column_type::integer || st.type(1) != mb::sqlite::column_type::text) {
      in_folder = false;
      list = nullptr;
      continue;
    }
    const std::int64_t row_account = st.column_int64(0);
    const std::string_view row_folder = st.column_text(1);
    if (!in_folder || row_account != account || row_folder != folder) {
      in_folder = true;
      account = row_account;
      folder.assign(row_folder);
      position = 0;
      next_mark = 0;
      const auto [entry, added] = marks->folders_.try_emplace({account, folder});
      // A folder met twice in one walk would be a walk out of order: no
      // marks for it rather than wrong ones.
      list = added ? &entry->second : nullptr;
      if (!added) entry->second.clear();
    }
    if (!list) continue;
    if (st.type(2) != mb::sqlite::column_type::integer) {
      list->clear();
      list = nullptr;
      continue;
    }
    const std::int64_t uuid = st.column_int64(2);
    if (position >= next_mark && (position == 0 || uuid != last_uuid)) {
      list->push_back({uuid, position});
      next_mark = position + kSpacing;
    }
    last_uuid = uuid;
    ++position;
  }
  std::erase_if(marks->folders_, [](const auto& entry) { return entry.second.empty(); });
  return marks;
}

std::string Marks::described() const { return std::to_string(folders_.size()) + " folders"; }

const std::vector<Marks::Mark>* Marks::folder(std::int64_t account, const std::string& folder) const {
  const auto found = folders_.find({account, folder});
  return found == folders_.end() ? nullptr : &found->second;
}

Page page(mb::sqlite::connection& db, const Marks& marks, const json::value& account, const std::string& folder,
          std::int64_t size, std::int64_t offset) {
  Page found;
  const std::optional<std::int64_t> now = search_directory::generation(db);
  if (!now || *now != marks.generation()) {
    found.stale = true;
    return found;
  }
  const search_directory::StoredAccount stored = search_directory::stored_account(db, account);
  if (!stored.id) return found;
  const std::vector<Marks::Mark>* list = marks.folder(*stored.id, folder);
  if (!list) return found;
  auto after = std::upper_bound(list->begin(), list->end(), offset,
                                [](std::int64_t at, const Marks::Mark& mark) { return at < mark.position; });
  if (after == list->begin()) return found;
  const Marks::Mark& mark = *std::prev(after);

  const std::string sql = "select " + db_values::column_list("mail_title") +
                          " from mail_title where \"mail_box\" = ? and \"mail_uid_id\" = ? " +
                          std::string(list_queries::kMarkedListTail);
  mb::log::debug("sql:" + sql);
  auto st = db.prepare(sql);
  st.bind_text(1, folder);
  db_values::bind_value(st, 2, account);
  st.bind_int64(3, mark.uuid);
  st.bind_int64(4, size);
  st.bind_int64(5, offset - mark.position);
  found.titles = db_values::fetch_records(st, fields("mail_title"));
  return found;
}

boost::asio::awaitable<std::optional<json::array>> page(MailDao& dao, json::value account, std::string folder,
                                                        std::int64_t size, std::int64_t offset) {
  // A value no statement takes is the list statement's to refuse, in its words.
  if (!db_values::bindable(account)) co_return std::nullopt;
  auto answer = std::make_shared<Page>();
  // Built outside the co_await (async/co_await_temporaries.h).
  std::function<bool(mb::sqlite::connection&, const Marks&)> question =
      [answer, account = std::move(account), folder = std::move(folder), size, offset](mb::sqlite::connection& db,
                                                                                        const Marks& marks) {
        *answer = page(db, marks, account, folder, size, offset);
        return answer->stale;
      };
  co_await memory_copy::ask(dao.db, dao.page_marks, std::move(question));
  co_return std::move(answer->titles);
}

}  // namespace page_marks
