#include "handle/mail_handler_list.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <variant>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "db/address_texts.h"
#include "db/dao.h"
#include "db/list_queries.h"
#include "db/page_marks.h"
#include "db/search_index.h"
#include "db/search_terms.h"
#include "db/title_lookup.h"
#include "serivces/account_manager.h"
#include "serivces/util.h"
#include "text/decimal.h"

namespace json = boost::json;
using boost::asio::awaitable;

namespace {

// How far back the CRM look-up reaches: 180 days.
constexpr int64_t kRelatedWindowSeconds = 15552000;

std::string text_field(const json::object& record, std::string_view key) {
  return std::string(record.at(key).as_string());
}

// Digits with an optional leading "-", as an int64.
int64_t signed_whole_number_arg(const Arg& arg, std::string_view name) {
  const std::string text = arg.str();
  const auto value = mb::text::parse_signed_decimal<int64_t>(text);
  if (!value) throw std::invalid_argument(std::string(name) + " must be a whole number, not '" + text + "'");
  return *value;
}

// (index - 1) * size, held at the int64 ends instead of overflowing: a start
// beyond every row gives an empty page, one before the first the first page.
int64_t page_offset(int64_t index, int64_t size) {
  int64_t before = 0;
  int64_t offset = 0;
  if (__builtin_sub_overflow(index, 1, &before) || __builtin_mul_overflow(before, size, &offset)) {
    const bool negative = (index < 1) != (size < 0);
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return offset;
}

json::array split_ids(std::string_view text) {
  json::array ids;
  for (;;) {
    const size_t comma = text.find(',');
    ids.emplace_back(json::string(text.substr(0, comma)));
    if (comma == std::string_view::npos) return ids;
    text.remove_prefix(comma + 1);
  }
}

// The correspondent of a title: for mail in the sent folder the first
// bracketed address of its To (a To without one fails), otherwise the
// bracketed address of its From, or the whole From. May be empty (a message
// stored without From, or "<>").
std::string contact_address(const json::object& title) {
  if (is_sent_folder(text_field(title, "mail_box"))) {
    const std::vector<std::string> to = address_formats(text_field(title, "to"));
    if (to.empty()) {
      throw std::runtime_error("no address in angle brackets in the 'to' of sent mail title " +
                               json::serialize(title.at("id")));
    }
    return to.front();
  }
  return address_format(text_field(title, "from"));
}

json::array first_column(const json::array& rows) {
  json::array out;
  out.reserve(rows.size());
  for (const json::value& row : rows) out.push_back(row.as_array().at(0));
  return out;
}

// Where a search through a word index finds its candidates: the piece of
// statement and its values.
struct Candidates {
  std::string ids;
  json::array values;
  // The index's rows are those the word's LIKE finds (search_terms::exact).
  bool exact = false;
};

// The candidates of `table`'s index for `lookup` (its rows not yet indexed
// among them); nothing when the word cannot use it or the store has no
// index: then the search scans.
awaitable<std::optional<Candidates>> candidates(MailDao& dao, std::string_view table,
                                                const search_terms::Lookup& lookup) {
  if (std::holds_alternative<search_terms::Scan>(lookup)) co_return std::nullopt;
  if (!co_await search_index::available(dao, table)) co_return std::nullopt;
  Candidates found;
  found.exact = search_terms::exact(lookup);
  if (const auto* prefix = std::get_if<search_terms::TrigramPrefix>(&lookup)) {
    found.ids = list_queries::indexed_ids(table, true);
    found.values = {json::string(prefix->low), json::string(prefix->high)};
  } else {
    found.ids = list_queries::indexed_ids(table, false);
    found.values = {json::string(std::get<search_terms::Trigrams>(lookup).match)};
  }
  co_return found;
}

json::object folder_hits(json::array ids) {
  json::object hits;
  hits["count"] = ids.size();
  hits["idlist"] = std::move(ids);
  return hits;
}

// The "faxin" / "shouxin" half of the CRM look-up, through the candidates
// of the word index when there are.
awaitable<json::array> related_rows(MailDao& dao, std::string_view column, const json::array& account_ids,
                                    const json::array& addresses, int64_t threshold,
                                    const std::optional<Candidates>& found) {
  json::array values = found ? found->values : json::array();
  values.emplace_back(threshold);
  for (const json::value& id : account_ids) values.push_back(id);
  for (const json::value& address : addresses) {
    values.emplace_back(json::string(list_queries::contains_literally(address.as_string())));
  }
  std::string sql = found ? list_queries::related_titles(column, account_ids.size(), addresses.size(), found->ids)
                          : list_queries::related_titles(column, account_ids.size(), addresses.size());
  json::array rows = co_await dao.query_sql(std::move(sql), std::move(values));
  static constexpr std::string_view kRowKeys[] = {"uuid", "from", "to", "mail_box", "date", "gm_time", "html", "plain"};
  json::array records;
  records.reserve(rows.size());
  for (json::value& row : rows) {
    json::array& cells = row.as_array();
    json::object record;
    record.reserve(std::size(kRowKeys));
    for (size_t i = 0; i < std::size(kRowKeys); ++i) record.emplace(kRowKeys[i], std::move(cells.at(i)));
    records.push_back(std::move(record));
  }
  co_return records;
}

enum class Search { header_word, content_word, contact };

Search search_of_type(std::string_view type) {
  if (type == "发件人" || type == "收件人" || type == "主题") return Search::header_word;
  if (type == "全文" || type == "附件名") return Search::content_word;
  return Search::contact;
}

// The ids of one folder's titles that a /select_all search finds.
awaitable<json::array> folder_ids(MailDao& dao, Search search, const json::value& folder, const json::value& account_id,
                                  const std::string& pattern) {
  json::array values;
  std::string_view sql;
  int patterns = 2;
  switch (search) {
    case Search::header_word:
      sql = list_queries::kHeaderWordIds;
      values = {folder, account_id};
      patterns = 3;
      break;
    case Search::content_word:
      sql = list_queries::kContentWordIds;
      values = {folder, account_id};
      break;
    case Search::contact:
      sql = list_queries::kContactIds;
      values = {account_id, folder};
      break;
  }
  for (int i = 0; i < patterns; ++i) values.emplace_back(json::string(pattern));
  const json::array rows = co_await dao.query_sql(std::string(sql), std::move(values));
  co_return first_column(rows);
}

// The ids that one statement over all the account's folders found, by
// folder name (rows: mail_box, id), each folder's in the statement's order;
// nothing when the search has to scan folder by folder. A name that is not
// text never equals a folder's name, so its rows are left out.
awaitable<std::optional<DB::Groups>> indexed_folder_ids(MailDao& dao, Search search, const json::value& account_id,
                                                         const std::string& word, const std::string& pattern) {
  const bool contents = search == Search::content_word;
  const search_terms::Lookup lookup =
      search == Search::contact ? search_terms::lookup_literal(word) : search_terms::lookup_pattern_word(word);
  std::optional<Candidates> found =
      co_await candidates(dao, contents ? search_index::kContents : search_index::kTitles, lookup);
  if (!found) co_return std::nullopt;
  // A word the index answers alone: its hits placed from memory, where the
  // statement below would search a B-tree per hit.
  if (found->exact && search != Search::contact) {
    search_directory::Search wanted{contents ? search_directory::Over::contents : search_directory::Over::titles,
                                    lookup, account_id, pattern};
    std::optional<DB::Groups> groups = co_await search_directory::search(dao, std::move(wanted));
    if (groups) co_return groups;
  }
  std::string sql;
  int patterns = 2;
  switch (search) {
    case Search::header_word:
      sql = list_queries::header_word_rows(found->ids, found->exact);
      patterns = 3;
      break;
    case Search::content_word:
      sql = list_queries::content_word_rows(found->ids, found->exact);
      break;
    case Search::contact:
      sql = list_queries::contact_rows(found->ids);
      break;
  }
  json::array values = std::move(found->values);
  values.push_back(account_id);
  for (int i = 0; i < patterns; ++i) values.emplace_back(json::string(pattern));
  co_return co_await dao.db.query_grouped(std::move(sql), std::move(values));
}

awaitable<json::array> account_ids_of_user(MailDao& dao, json::value mail_user_id) {
  Conditions by_user;
  by_user.emplace_back("mail_user_id", std::move(mail_user_id));
  const json::array accounts = co_await dao.query_account(std::move(by_user));
  json::array ids;
  ids.reserve(accounts.size());
  for (const json::value& account : accounts) ids.push_back(account.as_object().at("id"));
  co_return ids;
}

}  // namespace

awaitable<ResultFormatter> GetLocalMailListHandler::task() {
  const json::value account_id = getArg("account_id").json();
  const std::string mail_box = getArg("mail_box").str();
  const int64_t index = signed_whole_number_arg(getArg("index", false, "1"), "index");
  const int64_t size = signed_whole_number_arg(getArg("size", false, "200"), "size");
  const Arg idlist = getArg("idlist", false);

  json::array ids;
  if (!idlist.is_null()) {
    const std::string text = idlist.str();
    if (!text.empty()) ids = split_ids(text);
  }
  const int64_t offset = page_offset(index, size);
  std::optional<json::array> page;
  // A page this deep is a long walk of the folder's index from its top.
  if (ids.empty() && offset >= page_marks::kSpacing) {
    page = co_await page_marks::page(*mail_dao, account_id, mail_box, size, offset);
  }
  if (!page) {
    Conditions where;
    where.emplace_back("mail_box", json::value(mail_box));
    where.emplace_back("mail_uid_id", account_id);
    std::string tail = list_queries::local_list_tail(ids.size());
    json::array values = std::move(ids);
    values.emplace_back(size);
    values.emplace_back(offset);
    page = co_await mail_dao->query_title(std::move(where), std::move(tail), std::move(values));
  }
  json::array titles = std::move(*page);

  const std::string id_text(account_id.as_string());
  const std::shared_ptr<Account> account = account_manager->getAccountByid(id_text);
  if (!account) throw std::runtime_error("account " + id_text + " is not logged in");
  const std::string box_cn = GetMailboxCnByEn(mail_box);
  for (json::value& title : titles) {
    json::object& record = title.as_object();
    record["mail_account_name"] = account->username;
    record["box_cn"] = box_cn;
  }
  co_return ResultFormatter(1, "", std::move(titles));
}

awaitable<ResultFormatter> SelectFromAll::task() {
  const std::string keyword = getArg("keyword").str();
  const json::value account_id = getArg("account_id").json();

  const size_t colon = keyword.find(':');
  if (colon == std::string::npos) throw std::invalid_argument("keyword must be '<type>:<word>', not '" + keyword + "'");
  const std::string type = keyword.substr(0, colon);
  const std::string rest = keyword.substr(colon + 1);
  const std::string word = rest.substr(0, rest.find(':'));
  const Search search = search_of_type(type);

  Conditions by_account;
  by_account.emplace_back("account_id", account_id);
  const json::array boxes = co_await mail_dao->query_box(std::move(by_account));

  std::string pattern = list_queries::contains(word);
  std::string searched = word;
  if (search == Search::contact && !boxes.empty()) {
    const json::object title = co_await find_title(*mail_dao, json::value(word));
    searched = contact_address(title);
    // An empty address would make the pattern "%%" and match every title.
    pattern = searched.empty() ? std::string() : list_queries::contains_literally(searched);
  }

  // Through a word index all folders take one statement: the index is read
  // once, not once per folder.
  std::optional<DB::Groups> indexed;
  if (!boxes.empty() && !pattern.empty()) {
    indexed = co_await indexed_folder_ids(*mail_dao, search, account_id, searched, pattern);
  }
  json::object result;
  for (const json::value& box : boxes) {
    const json::value& folder = box.as_object().at("mail_box_en");
    json::array ids;
    if (indexed) {
      // Its hits are in the reply already, and moved out of the groups.
      if (result.contains(folder.as_string())) continue;
      const auto hits = std::find_if(indexed->begin(), indexed->end(),
                                     [&folder](const auto& group) { return group.first == folder.as_string(); });
      if (hits != indexed->end()) ids = std::move(hits->second);
    } else if (!pattern.empty()) {
      ids = co_await folder_ids(*mail_dao, search, folder, account_id, pattern);
    }
    // A folder name met twice keeps its first place and its later hits.
    result.insert_or_assign(folder.as_string(), folder_hits(std::move(ids)));
  }
  co_return ResultFormatter(1, "", std::move(result));
}

awaitable<ResultFormatter> GetContactMailList::task() {
  const json::value title_id = getArg("title_id").json();
  const json::object title = co_await find_title(*mail_dao, title_id);
  const std::string address = contact_address(title);
  // An empty address would make the pattern "%%" and list the whole account.
  if (address.empty()) co_return ResultFormatter(1, "", json::array());

  const std::string pattern = list_queries::contains_literally(address);
  if (std::optional<Candidates> found =
          co_await candidates(*mail_dao, search_index::kTitles, search_terms::lookup_literal(address))) {
    json::array values = std::move(found->values);
    values.push_back(title.at("mail_uid_id"));
    values.emplace_back(json::string(pattern));
    values.emplace_back(json::string(pattern));
    co_return ResultFormatter(
        1, "", co_await mail_dao->nocontent_title_list(list_queries::contact_titles(found->ids), std::move(values)));
  }
  Conditions by_account;
  by_account.emplace_back("mail_uid_id", title.at("mail_uid_id"));
  json::array values{json::string(pattern), json::string(pattern)};
  json::array titles =
      co_await mail_dao->query_title(std::move(by_account), std::string(list_queries::kContactTail), std::move(values));
  co_return ResultFormatter(1, "", std::move(titles));
}

awaitable<ResultFormatter> GetMatchAddressList::task() {
  const json::value mail_user_id = getArg("mail_user_id").json();
  const std::string keyword = getArg("keyword").str();

  const json::array account_ids = co_await account_ids_of_user(*mail_dao, mail_user_id);
  json::array texts;
  const json::string pattern(list_queries::contains_literally(keyword));
  if (!account_ids.empty() && co_await search_index::counts_address_texts(*mail_dao)) {
    // Each account's distinct texts, counted as titles come and go.
    json::array values = address_texts::matching_values(account_ids, pattern);
    const json::array rows = co_await mail_dao->query_sql(address_texts::matching(account_ids.size()), std::move(values));
    for (const json::value& row : rows) texts.push_back(row.as_array().at(1));
  } else if (!account_ids.empty()) {
    const std::optional<Candidates> found =
        co_await candidates(*mail_dao, search_index::kTitles, search_terms::lookup_literal(keyword));
    // The "from" texts, then the "to" texts, from one reading of the titles.
    json::array values = found ? found->values : json::array();
    for (const json::value& id : account_ids) values.push_back(id);
    for (int i = 0; i < 4; ++i) values.emplace_back(pattern);
    std::string sql = found ? list_queries::address_texts_of_both(account_ids.size(), found->ids)
                            : list_queries::address_texts_of_both(account_ids.size());
    const json::array rows = co_await mail_dao->query_sql(std::move(sql), std::move(values));
    for (const json::value& row : rows) texts.push_back(row.as_array().at(1));
  }
  co_return ResultFormatter(1, "返回了写东西", std::move(texts));
}

awaitable<ResultFormatter> getCompanyRelatedEmail::task() {
  const std::string emails = getArg("emails").str();
  const json::value userid = getArg("userid").json();

  const json::array account_ids = co_await account_ids_of_user(*mail_dao, userid);
  boost::system::error_code ec;
  const json::value parsed = json::parse(emails, ec);
  if (ec) throw std::invalid_argument("emails is not JSON: " + ec.message());
  if (!parsed.is_array()) throw std::invalid_argument("emails must be a JSON array of addresses");
  json::array addresses;
  for (const json::value& address : parsed.get_array()) {
    if (!address.is_string()) throw std::invalid_argument("emails must hold address texts, not " + json::serialize(address));
    // An empty address is contained in every text: it matches nothing instead.
    if (!address.get_string().empty()) addresses.push_back(address);
  }
  const int64_t threshold = static_cast<int64_t>(std::time(nullptr)) - kRelatedWindowSeconds;

  json::object data;
  data["faxin"] = json::array();
  data["shouxin"] = json::array();
  // No account or no address: nothing can match, and "in ()" is not a statement to send.
  if (!account_ids.empty() && !addresses.empty()) {
    std::vector<std::string> texts;
    for (const json::value& address : addresses) texts.emplace_back(address.as_string());
    const std::optional<Candidates> found =
        co_await candidates(*mail_dao, search_index::kTitles, search_terms::lookup_any_literal(texts));
    data["faxin"] = co_await related_rows(*mail_dao, "to", account_ids, addresses, threshold, found);
    data["shouxin"] = co_await related_rows(*mail_dao, "from", account_ids, addresses, threshold, found);
  }
  co_return ResultFormatter(1, "", std::move(data));
}
