#include "db/list_queries.h"

#include <stdexcept>

#include "db/fields.h"
#include "db/search_index.h"

namespace list_queries {

namespace {

// Column names come from the routes' own code, never from a request; the
// check keeps it that way.
std::string address_column(std::string_view column) {
  if (column != "from" && column != "to") throw std::invalid_argument("not an address column: " + std::string(column));
  std::string quoted(1, '"');
  quoted.append(column).push_back('"');
  return quoted;
}

}  // namespace

std::string placeholders(std::size_t n) {
  std::string out;
  out.reserve(n * 3);
  for (std::size_t i = 0; i < n; ++i) out.append(i == 0 ? "?" : ", ?");
  return out;
}

std::string contains(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '%';
  out += text;
  out += '%';
  return out;
}

std::string contains_literally(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  out += '%';
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

std::string local_list_tail(std::size_t id_count) {
  std::string tail;
  if (id_count > 0) tail = "and \"id\" in (" + placeholders(id_count) + ") ";
  // SQLite reads a negative limit as "no limit" and a negative offset as 0.
  // Equal UIDs fall by id, newest first: the order the folder's index gives
  // them, spelled out so that a page read from a mark (db/page_marks.h) and
  // one read from the start agree whatever plan runs.
  return tail + "order by \"uuid\" desc, \"id\" desc limit ? offset ?";
}

const std::string_view kMarkedListTail = "and \"uuid\" <= ? order by \"uuid\" desc, \"id\" desc limit ? offset ?";

// "store order" is spelled out as the row id: an index on the folder would
// otherwise hand the rows out in its own order.
const std::string_view kHeaderWordIds =
    "select \"id\" from mail_title where \"mail_box\" = ? and \"mail_uid_id\" = ? "
    "and (\"subject\" like ? or \"from\" like ? or \"to\" like ?) order by \"id\"";

const std::string_view kContentWordIds =
    "select t.\"id\" from mail_title t left outer join mail_content c on c.\"title_id\" = t.\"id\" "
    "where t.\"mail_box\" = ? and t.\"mail_uid_id\" = ? "
    "and (c.\"plain\" like ? or c.\"attachments\" like ?) order by t.\"id\", c.\"id\"";

const std::string_view kContactIds =
    "select \"id\" from mail_title where \"mail_uid_id\" = ? and \"mail_box\" = ? "
    "and (\"from\" like ? escape '\\' or \"to\" like ? escape '\\') order by \"uuid\" desc";

const std::string_view kContactTail =
    "and (\"from\" like ? escape '\\' or \"to\" like ? escape '\\') order by \"uuid\" desc";

std::string address_texts(std::string_view column, std::size_t account_count) {
  const std::string c = address_column(column);
  // "+" keeps the account test off the indexes: a desktop store holds little
  // but the user's own mail, and reaching every title through an index costs
  // a table lookup per row where a plain scan reads each page once.
  return "select " + c + " from mail_title where +\"mail_uid_id\" in (" + placeholders(account_count) + ") and " +
         c + " like ? escape '\\' group by " + c;
}

namespace {
// address_texts of "from" and of "to" in one statement over `titles` (the
// table and how it is read, then "where" and any filter ending in "and "):
// the titles are read once, and only those that hold the keyword in either
// column are kept for the two groupings.
std::string address_texts_of_both_over(std::string_view titles, std::size_t account_count) {
  return "with hits as materialized (select \"from\" as f, \"to\" as t from " + std::string(titles) +
         " +\"mail_uid_id\" in (" + placeholders(account_count) +
         ") and (\"from\" like ? escape '\\' or \"to\" like ? escape '\\')) "
         "select 0, f from hits where f like ? escape '\\' group by f "
         "union all select 1, t from hits where t like ? escape '\\' group by t order by 1, 2";
}
}  // namespace

std::string address_texts_of_both(std::size_t account_count) {
  return address_texts_of_both_over("mail_title where", account_count);
}

std::string address_texts_of_both(std::size_t account_count, std::string_view ids) {
  return address_texts_of_both_over("mail_title not indexed where \"id\" in " + std::string(ids) + " and", account_count);
}

namespace {
// The related-titles statement over `titles` (the table and how it is read),
// with `only_ids` ("" or a filter ending in "and ") before its conditions.
std::string related_titles_over(std::string_view titles, std::string_view only_ids, std::string_view column,
                                std::size_t account_count, std::size_t address_count) {
  const std::string col = "t." + address_column(column);
  std::string any_address;
  for (std::size_t i = 0; i < address_count; ++i) {
    if (i > 0) any_address.append(" or ");
    any_address.append(col).append(" like ? escape '\\'");
  }
  return "select t.\"uuid\", t.\"from\", t.\"to\", t.\"mail_box\", t.\"date\", t.\"gm_time\", c.\"html\", c.\"plain\" "
         "from " + std::string(titles) + " left outer join mail_content c on c.\"title_id\" = t.\"id\" "
         "where " + std::string(only_ids) + "t.\"gm_time\" > ? and t.\"mail_uid_id\" in (" +
         placeholders(account_count) + ") and (" + any_address + ") order by t.\"id\", c.\"id\"";
}
}  // namespace

std::string related_titles(std::string_view column, std::size_t account_count, std::size_t address_count) {
  return related_titles_over("mail_title t", "", column, account_count, address_count);
}

std::string related_titles(std::string_view column, std::size_t account_count, std::size_t address_count,
                           std::string_view ids) {
  return related_titles_over("mail_title t not indexed", "t.\"id\" in " + std::string(ids) + " and ", column,
                             account_count, address_count);
}

// The statements below lead with the candidates and keep the titles' lookup
// indexes out ("not indexed", or "indexed by" an index keyed by id; rows are
// still reached by id): the candidates
// are the few rows worth reading, and the planner, which cannot know how few,
// would otherwise walk an account's every title to test each against them.
// The other tests are the scans' own, column affinities and all.

namespace {
std::string checked_table(std::string_view table) {
  if (table != "mail_title" && table != "mail_content") throw std::invalid_argument("no search index on " + std::string(table));
  return std::string(table);
}

std::string select_unindexed(const std::string& t) {
  return "select \"id\" from " + t +
         " where \"id\" >= (select \"indexed_below\" from search_index_state where \"table_name\" = '" + t + "')";
}
}  // namespace

std::string indexed_ids(std::string_view table, bool prefix) {
  const std::string t = checked_table(table);
  const std::string i = t + "_search";
  // The rows not yet indexed are all candidates.
  const std::string tail = " union all " + select_unindexed(t);
  if (prefix) return "(select \"doc\" from " + i + "_terms where \"term\" >= ? and \"term\" < ?" + tail + ")";
  return "(select rowid from " + i + " where " + i + " match ?" + tail + ")";
}

std::string unindexed_ids(std::string_view table) { return "(" + select_unindexed(checked_table(table)) + ")"; }

namespace {
// "<row> is indexed or ": with it before a row's LIKE tests, an indexed row
// passes on the index's word alone.
std::string indexed_or(std::string_view table, std::string_view row, bool exact) {
  if (!exact) return "";
  return std::string(row) + "\"id\" < (select \"indexed_below\" from search_index_state where \"table_name\" = '" +
         std::string(table) + "') or ";
}
}  // namespace

// Through the row indexes the account, folder and title of a row come
// without reading it; the row itself is read only for its LIKE tests. Where
// every candidate's row is read for them anyway (a word the index does not
// answer alone), the row is reached by its id at once: a look in the row
// index first would only add a second search per candidate.
std::string header_word_rows(std::string_view ids, bool exact) {
  const std::string titles = exact ? "indexed by " + std::string(search_index::kTitleRows) : "not indexed";
  return "select \"mail_box\", \"id\" from mail_title " + titles +
         " where \"id\" in " + std::string(ids) + " and \"mail_uid_id\" = ? and (" +
         indexed_or(search_index::kTitles, "", exact) +
         "\"subject\" like ? or \"from\" like ? or \"to\" like ?) order by \"id\"";
}

std::string content_word_rows(std::string_view ids, bool exact) {
  const std::string contents = exact ? "indexed by " + std::string(search_index::kContentRows) : "not indexed";
  return "select t.\"mail_box\", t.\"id\" from mail_content c " + contents +
         " cross join mail_title t indexed by " + std::string(search_index::kTitleRows) +
         " on t.\"id\" = c.\"title_id\" where c.\"id\" in " + std::string(ids) + " and t.\"mail_uid_id\" = ? and (" +
         indexed_or(search_index::kContents, "c.", exact) +
         "c.\"plain\" like ? or c.\"attachments\" like ?) order by t.\"id\", c.\"id\"";
}

std::string contact_rows(std::string_view ids) {
  return "select \"mail_box\", \"id\" from mail_title not indexed where \"id\" in " + std::string(ids) +
         " and \"mail_uid_id\" = ? and (\"from\" like ? escape '\\' or \"to\" like ? escape '\\') "
         "order by \"uuid\" desc, \"id\" desc";
}

std::string contact_titles(std::string_view ids) {
  std::string columns;
  for (const Field& f : fields("mail_title")) {
    if (!columns.empty()) columns += ", ";
    columns.append("\"").append(f.name).append("\"");
  }
  return "select " + columns + " from mail_title not indexed where \"id\" in " + std::string(ids) +
         " and \"mail_uid_id\" = ? and (\"from\" like ? escape '\\' or \"to\" like ? escape '\\') "
         "order by \"uuid\" desc, \"id\" desc";
}

}  // namespace list_queries
