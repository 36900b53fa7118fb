/*
 * Answers a word search over one account's mail from the word index and an in-memory map of row
 * ids to account and folder, so an indexed hit finds its folder without its row being read. The
 * triggers of schema() move a stored generation when rows the map rests on change; Directory::read
 * notes that number, and find compares it again before using the map. find then merges the index's
 * hits with the rows not yet indexed, in title order. A search that cannot be answered this way
 * yields no groups, which differs from empty groups.
 */
#include "db/search_directory.h"

#include <algorithm>
#include <functional>
#include <unordered_map>


#include "db/dao.h"
#include "db/list_queries.h"
#include "db/values.h"
#include "log/log.h"
#include "sqlite/sqlite.h"

namespace json = boost::json;

namespace search_directory {

namespace {

constexpr std::string_view kGenerationSql = "select \"generation\" from search_directory_state";

// Ids are handed out in order and hardly ever skip, so a vector by id is the
// smallest map; a store whose ids are sparser than this is left to the
// statements rather than given a vector mostly empty.
bool dense_enough(std::int64_t id, std::size_t rows_before) {
  // Rows come in id order, so the allowance grows with the rows seen: the first id may be at most
  // 65536, and after 100,000 rows the next at most 465,536. The upper bound keeps ids within 32
  // bits.
  return id >= 0 && id < static_cast<std::int64_t>(UINT32_MAX) &&
         id <= 4 * static_cast<std::int64_t>(rows_before) + 65536;
}

// The trigger that moves the generation with one event of a table.
std::string bump(std::string_view table, std::string_view name, std::string_view event) {
  // "if not exists" goes by the trigger's name alone: a changed event under an old name leaves
  // existing stores with their old trigger. SQLite fires it per row, so one statement over ten
  // rows moves the generation by ten.
  return "create trigger if not exists search_directory_" + std::string(table) + "_" + std::string(name) + " after " +
         std::string(event) + " on " + std::string(table) +
         " begin update search_directory_state set \"generation\" = \"generation\" + 1; end";
}

}  // namespace

std::vector<std::string> schema() {
  // The state table must come first, as the insert and the triggers write to it. The insert adds a
  // row only to an empty table, so running the list again does not set the generation back.
  return {
      "create table if not exists search_directory_state (\"generation\" integer not null)",
      "insert into search_directory_state (\"generation\") select 0 where not exists (select 1 from search_directory_state)",
      bump("mail_title", "insert", "insert"),
      bump("mail_title", "delete", "delete"),
      bump("mail_title", "update", "update of \"id\", \"mail_uid_id\", \"mail_box\""),
      // Not the directory's concern, but the order of a folder's list
      // (db/page_marks.h): a trigger of its own, as stores made before it
      // keep the one above.
      bump("mail_title", "uuid", "update of \"uuid\""),
      bump("mail_content", "insert", "insert"),
      bump("mail_content", "delete", "delete"),
      bump("mail_content", "update", "update of \"id\", \"title_id\""),
  };
}

// Nothing also comes back for an empty table or a value that is not an integer; callers then have
// no generation to compare and leave the copy unused.
std::optional<std::int64_t> generation(mb::sqlite::connection& db) {
  try {
    auto st = db.prepare(kGenerationSql);
    if (!st.step() || st.type(0) != mb::sqlite::column_type::integer) return std::nullopt;
    return st.column_int64(0);
  } catch (const mb::sqlite::error&) {
    return std::nullopt;  // a store without the table
  }
}

// Gives the account as the store holds it, which may differ in type from the value bound: against
// a column of integer affinity, text "7" finds a stored 7. `any` without `id` means that titles
// match but the value read is no integer.
StoredAccount stored_account(mb::sqlite::connection& db, const json::value& account) {
  constexpr std::string_view sql = "select \"mail_uid_id\" from mail_title where \"mail_uid_id\" = ? limit 1";
  mb::log::debug("sql:" + std::string(sql));
  auto st = db.prepare(sql);
  db_values::bind_value(st, 1, account);
  StoredAccount found;
  if (!st.step()) return found;
  found.any = true;
  if (st.type(0) == mb::sqlite::column_type::integer) found.id = st.column_int64(0);
  return found;
}

std::shared_ptr<const Directory> Directory::read(mb::sqlite::connection& db) {
  // An unusable directory still carries its generation, unlike a null one: memory_copy::ask finds
  // it current and does not read the whole store again for each question.
  const auto unusable = [](std::int64_t generation) {
    auto directory = std::make_shared<Directory>();
    directory->generation_ = generation;
    directory->usable_ = false;
    return directory;
  };
  const std::optional<std::int64_t> now = search_directory::generation(db);
  if (!now) return nullptr;
  auto directory = std::make_shared<Directory>();
  directory->generation_ = *now;

  // Accounts and folder names are numbered as they first appear, and places hold only the numbers:
  // accounts 7, 9, 7 get slots 0, 1, 0 with accounts_ holding 7, 9.
  std::unordered_map<std::int64_t, std::uint32_t> account_slots;
  std::unordered_map<std::string, std::uint32_t> folder_slots;
  {
    // The order by id is needed: dense_enough compares each id with the count of rows before it.
    auto st = db.prepare("select \"id\", \"mail_uid_id\", \"mail_box\" from mail_title order by \"id\"");
    while (st.step()) {
      const std::int64_t id = st.column_int64(0);
      if (!dense_enough(id, directory->title_count_)) return unusable(*now);
      if (static_cast<std::size_t>(id) >= directory->titles_.size()) {
        directory->titles_.resize(static_cast<std::size_t>(id) + 1);
      }
      // Taken after the resize, which may move the vector's elements. Ids the store skips keep a
      // default Place.
      Place& place = directory->titles_[static_cast<std::size_t>(id)];
      if (st.type(1) == mb::sqlite::column_type::integer) {
        const std::int64_t account = st.column_int64(1);
        const auto [slot, added] =
            account_slots.try_emplace(account, static_cast<std::uint32_t>(directory->accounts_.size()));
        if (added) directory->accounts_.push_back(account);
        place.account = slot->second;
      }
      if (st.type(2) == mb::sqlite::column_type::text) {
        std::string name(st.column_text(2));
        // The map copies the name, so it is still whole when it is moved into folders_ below.
        const auto [slot, added] =
            folder_slots.try_emplace(name, static_cast<std::uint32_t>(directory->folders_.size()));
        if (added) directory->folders_.push_back(std::move(name));
        place.folder = slot->second;
      }
      ++directory->title_count_;
    }
  }
  {
    auto st = db.prepare("select \"id\", \"title_id\" from mail_content order by \"id\"");
    std::size_t rows = 0;
    while (st.step()) {
      const std::int64_t id = st.column_int64(0);
      if (!dense_enough(id, rows++)) return unusable(*now);
      if (static_cast<std::size_t>(id) >= directory->contents_.size()) {
        // Skipped content ids are filled with kNone, which title_of_content reports as no title.
        directory->contents_.resize(static_cast<std::size_t>(id) + 1, kNone);
      }
      if (st.type(1) != mb::sqlite::column_type::integer) continue;
      // A title id the titles do not have joins no title.
      const std::int64_t title = st.column_int64(1);
      if (title >= 0 && static_cast<std::size_t>(title) < directory->titles_.size()) {
        directory->contents_[static_cast<std::size_t>(id)] = static_cast<std::uint32_t>(title);
      }
    }
  }
  // Growing by resize can leave spare capacity, which would stay allocated as long as the copy is
  // kept.
  directory->titles_.shrink_to_fit();
  directory->contents_.shrink_to_fit();
  return directory;
}

std::string Directory::described() const {
  return usable_ ? std::to_string(title_count_) + " titles" : std::string("ids too sparse to place by id");
}

Directory::Place Directory::title(std::int64_t id) const {
  if (id < 0 || static_cast<std::uint64_t>(id) >= titles_.size()) return Place{};
  return titles_[static_cast<std::size_t>(id)];
}

// Gives -1 for an id out of range, a skipped id and a content without a usable title id alike;
// find drops all three.
std::int64_t Directory::title_of_content(std::int64_t id) const {
  if (id < 0 || static_cast<std::uint64_t>(id) >= contents_.size()) return -1;
  const std::uint32_t title = contents_[static_cast<std::size_t>(id)];
  return title == kNone ? -1 : static_cast<std::int64_t>(title);
}

// A linear search, run once per find. kNone means that no title in the directory carries this
// account as an integer.
std::uint32_t Directory::account_slot(std::int64_t account) const {
  const auto it = std::find(accounts_.begin(), accounts_.end(), account);
  return it == accounts_.end() ? kNone : static_cast<std::uint32_t>(it - accounts_.begin());
}

// Turns one vocabulary term into an FTS5 string that asks for that term alone, doubling inner
// quotes: a"b becomes "a""b". Text that is not well-formed UTF-8 gives nothing.
std::optional<std::string> quoted_term(std::string_view term) {
  std::string quoted = "\"";
  std::size_t characters = 0;
  for (std::size_t i = 0; i < term.size();) {
    const auto lead = static_cast<unsigned char>(term[i]);
    std::size_t length = 0;
    char32_t c = 0;
    if (lead < 0x80) {
      length = 1;
      c = lead;
    } else if (lead >= 0xC2 && lead < 0xE0) {
      length = 2;
      c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead < 0xF0) {
      length = 3;
      c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead < 0xF5) {
      length = 4;
      c = lead & 0x07;
    } else {
      // Bytes 80 to BF only continue a character, C0 and C1 could only start overlong forms, and
      // F5 upwards would pass 10FFFF.
      return std::nullopt;
    }
    if (c == 0 && length == 1) return std::nullopt;
    // Must come before the loop below, which reads the continuation bytes without a bounds test.
    if (i + length > term.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(term[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes E9.
      c = (c << 6) | (next & 0x3F);
    }
    // Two-byte overlong forms need no test here, since a lead byte below C2 is already refused.
    const bool overlong = (length == 3 && c < 0x800) || (length == 4 && c < 0x10000);
    if (overlong || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return std::nullopt;
    for (std::size_t k = 0; k < length; ++k) {
      quoted.push_back(term[i + k]);
      if (term[i + k] == '"') quoted.push_back('"');
    }
    i += length;
    ++characters;
  }
  // Three characters make exactly one trigram; four would be a phrase of two, and fewer would make
  // none.
  if (characters != 3) return std::nullopt;
  quoted.push_back('"');
  return quoted;
}

namespace {

// The ids the index holds for an exact lookup, ascending, each once; nothing
// when a term of the vocabulary cannot be asked for by itself.
std::optional<std::vector<std::int64_t>> index_hits(mb::sqlite::connection& db, std::string_view index,
                                                    const search_terms::Lookup& lookup) {
  std::vector<std::int64_t> ids;
  const std::string match_sql = "select rowid from " + std::string(index) + " where " + std::string(index) + " match ?";
  mb::log::debug("sql:" + match_sql);
  auto match = db.prepare(match_sql);
  if (const auto* trigrams = std::get_if<search_terms::Trigrams>(&lookup)) {
    match.bind_text(1, trigrams->match);
    while (match.step()) ids.push_back(match.column_int64(0));
    // find merges by ascending id, so the order is checked and repaired only if it does not hold.
    if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
    return ids;
  }
  const auto* prefix = std::get_if<search_terms::TrigramPrefix>(&lookup);
  if (!prefix) return std::nullopt;
  // The trigrams the run starts, each asked for alone: FTS5 reads a term's
  // list of rows many times faster than the vocabulary lists its rows one by
  // one. Each term must give back the very rows the vocabulary counts for it.
  const std::string terms_sql =
      "select \"term\", \"doc\" from " + std::string(index) + "_words where \"term\" >= ? and \"term\" < ?";
  mb::log::debug("sql:" + terms_sql);
  auto terms = db.prepare(terms_sql);
  terms.bind_text(1, prefix->low);
  terms.bind_text(2, prefix->high);
  std::size_t lists = 0;
  while (terms.step()) {
    const std::optional<std::string> quoted = quoted_term(terms.column_text(0));
    if (!quoted) return std::nullopt;
    const std::int64_t expected = terms.column_int64(1);
    // SQLite refuses to bind to a statement that has been stepped and not reset.
    match.reset();
    match.bind_text(1, *quoted);
    std::int64_t got = 0;
    while (match.step()) {
      ids.push_back(match.column_int64(0));
      ++got;
    }
    // The quoted term goes through the index's tokenizer again and may come out as another term. A
    // differing count gives up the whole lookup rather than returning part of it.
    if (got != expected) return std::nullopt;
    ++lists;
  }
  // A row holding several of the trigrams is in several lists: 3, 8 and 3, 5 become 3, 5, 8. A
  // single list has no repeats.
  if (lists > 1 || !std::is_sorted(ids.begin(), ids.end())) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
  return ids;
}

// An indexed match with its folder's slot. In a search over contents a title appears once per
// matching content.
struct Hit {
  std::int64_t title;
  std::uint32_t folder;
};

}  // namespace

// Three outcomes: `stale` when the generation moved, no groups when this path cannot answer, and
// groups, possibly empty, as the full answer. The generation test, the index and the tail
// statement must share one read transaction, or they could see different stores.
Found find(mb::sqlite::connection& db, const Directory& directory, const Search& search) {
  Found found;
  const std::optional<std::int64_t> now = generation(db);
  if (!now || *now != directory.generation()) {
    found.stale = true;
    return found;
  }
  // Indexed ids are taken without a LIKE test of their rows, so only a lookup the index answers
  // exactly will do.
  if (!directory.usable() || !search_terms::exact(search.lookup)) return found;
  const StoredAccount account = stored_account(db, search.account);
  // The directory places integer accounts only; going on would drop this account's indexed titles
  // from the answer.
  if (account.any && !account.id) return found;
  const std::uint32_t slot = account.id ? directory.account_slot(*account.id) : Directory::kNone;

  const bool contents = search.over == Over::contents;
  const std::optional<std::vector<std::int64_t>> ids =
      index_hits(db, contents ? "mail_content_search" : "mail_title_search", search.lookup);
  if (!ids) return found;

  std::vector<Hit> hits;
  // Without a slot the account has no indexed hit to place, but the tail statement still runs.
  if (slot != Directory::kNone) {
    if (contents) {
      // Ordered by title, then by content: the content ids came in order.
      std::vector<std::pair<std::int64_t, std::int64_t>> by_title;
      for (const std::int64_t id : *ids) {
        const std::int64_t title = directory.title_of_content(id);
        if (title < 0) continue;
        const Directory::Place place = directory.title(title);
        // Folders whose name is not text are passed over here, as they are in the tail below.
        if (place.account == slot && place.folder != Directory::kNone) by_title.emplace_back(title, id);
      }
      // Comparing titles alone suffices because the sort is stable: contents 4, 5, 6 of titles 9,
      // 2, 9 come out as 5, 4, 6.
      std::stable_sort(by_title.begin(), by_title.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      hits.reserve(by_title.size());
      for (const auto& [title, id] : by_title) hits.push_back({title, directory.title(title).folder});
    } else {
      for (const std::int64_t id : *ids) {
        const Directory::Place place = directory.title(id);
        if (place.account == slot && place.folder != Directory::kNone) hits.push_back({id, place.folder});
      }
    }
  }

  // The rows not yet indexed, tested by the statements' own LIKE; for equal
  // titles an indexed content's id is below every unindexed one, so those
  // go after the index's.
  const std::string tail_sql =
      contents ? list_queries::content_word_rows(list_queries::unindexed_ids("mail_content"), false)
               : list_queries::header_word_rows(list_queries::unindexed_ids("mail_title"), false);
  mb::log::debug("sql:" + tail_sql);
  auto tail = db.prepare(tail_sql);
  // unindexed_ids has no placeholders, so the account is the first value and the patterns follow
  // from 2, one per column tested.
  db_values::bind_value(tail, 1, search.account);
  const int patterns = contents ? 2 : 3;
  for (int i = 0; i < patterns; ++i) tail.bind_text(2 + i, search.pattern);

  Groups groups;
  std::size_t next = 0;
  while (tail.step()) {
    const std::int64_t title = tail.column_int64(1);
    // Both sides ascend by title, and "<=" lets indexed hits go first on a tie: hits 2, 9, 9 and
    // tail 5, 9 give 2, 5, 9, 9, 9, the last from the tail.
    for (; next < hits.size() && hits[next].title <= title; ++next) {
      DB::add_to_groups(groups, directory.folder(hits[next].folder), hits[next].title);
    }
    if (tail.type(0) != mb::sqlite::column_type::text) continue;
    DB::add_to_groups(groups, tail.column_text(0), title);
  }
  // Hits beyond the last tail row, or all of them when the tail is empty.
  for (; next < hits.size(); ++next) DB::add_to_groups(groups, directory.folder(hits[next].folder), hits[next].title);
  found.groups = std::move(groups);
  return found;
}

boost::asio::awaitable<std::optional<Groups>> search(MailDao& dao, Search wanted) {
  // A value no statement takes is the statements' to refuse, in their words.
  if (!db_values::bindable(wanted.account)) co_return std::nullopt;
  // Shared with the question, which fills it during the read. If there is no copy yet or the store
  // fails, it stays as made and the caller gets no groups.
  auto answer = std::make_shared<Found>();
  // Built outside the co_await (async/co_await_temporaries.h).
  std::function<bool(mb::sqlite::connection&, const Directory&)> question =
      [answer, wanted = std::move(wanted)](mb::sqlite::connection& db, const Directory& directory) {
        *answer = find(db, directory, wanted);
        // Tells memory_copy::ask to have the directory read anew in the background; this search
        // does not wait for it.
        return answer->stale;
      };
  co_await memory_copy::ask(dao.db, dao.search_directory, std::move(question));
  co_return std::move(answer->groups);
}

}  // namespace search_directory
