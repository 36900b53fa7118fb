#pragma once
// Word indexes over the titles' subject, from and to and over the contents'
// plain text and attachment list, so that a search reads the few rows that
// can hold its word instead of every row of the store. Tables of their own,
// added to any store; the mail tables and their rows stay as they are:
//
//   mail_title_search, mail_content_search   FTS5 trigram indexes (contentless:
//       the text stays in the mail tables alone), rowid = the row's id
//   mail_title_search_terms, mail_content_search_terms   their vocabularies
//   search_index_progress("table_name", "first_new_id", "next_old_id")
//
// Triggers on mail_title and mail_content keep the indexes in step inside the
// transaction of whatever statement writes those rows (any program's).
// Rows stored before the indexes existed (ids below first_new_id) are indexed
// afterwards, in id order and in small transactions (index_older_rows), and
// next_old_id says how far that got: a row is in its index when its id is at
// least first_new_id or below next_old_id. Until next_old_id reaches
// first_new_id the searches scan.
//
// The index only finds candidates; each search still tests them with its own
// LIKE (db/search_terms.h), so its answer is the scan's.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

class MailDao;

namespace mb::sqlite {
class connection;
}

namespace search_index {

// The indexed tables, as search_index_progress names them.
inline constexpr std::string_view kTitles = "mail_title";
inline constexpr std::string_view kContents = "mail_content";

// Creates whatever of the above is missing, in one transaction: the indexes
// of a store whose rows predate them start empty, with their older rows
// waiting for index_older_rows. Run at start-up, alone.
void create(mb::sqlite::connection& db);

// Whether `table`'s index holds every row (false where the store has no
// index at all, as a store made by other means).
boost::asio::awaitable<bool> ready(MailDao& dao, std::string_view table);

// Indexes the rows that predate the indexes, a batch per transaction, until
// none is left; a start after a kill goes on where the last commit left it.
// Logs "search index ready: <table>" when it has done any. Run on the event
// loop beside the service; a store failure ends it (logged) and the next
// start tries again.
boost::asio::awaitable<void> index_older_rows(MailDao& dao);

}  // namespace search_index
