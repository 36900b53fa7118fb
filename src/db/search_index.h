#pragma once
// Word indexes over the titles' subject, from and to and over the contents'
// plain text and attachment list, so that a search reads the few rows that
// can hold its word instead of every row of the store. Tables of their own,
// added to any store; the mail tables and their rows stay as they are:
//
//   mail_title_search, mail_content_search   FTS5 trigram indexes (contentless:
//       the text stays in the mail tables alone), rowid = the row's id
//   mail_title_search_terms, mail_content_search_terms   their vocabularies,
//       a row per term and row; mail_title_search_words,
//       mail_content_search_words   the same, a row per term
//   search_index_state("table_name", "indexed_below")
//   mail_title_id_account_box, mail_content_id_title   indexes that hold what a
//       search with many hits needs of each row besides its text (a title's
//       account and folder, a content's title), so that where the word index
//       alone answers, no row is read
//   search_directory_state   the generation of db/search_directory.h, and
//       its triggers
//
// A row is in its index exactly when its id is below indexed_below; the rows
// from there on (the tail: new mail, and at the first start every row stored
// before the indexes existed) are indexed later, in id order and in batches
// of their own, by index_pending. Indexing a body costs several times what
// storing it does, so it is kept out of the transactions that store mail:
// a search reads the index's candidates and the whole tail, and tests them
// all with its own LIKE (db/search_terms.h), so its answer is the scan's.
//
// Triggers on mail_title and mail_content keep the indexed rows in step
// inside the transaction of whatever statement changes or deletes them (any
// program's); indexed_below moves in the same transaction as the batch it
// indexed, so a kill loses nothing.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

class MailDao;

namespace mb::sqlite {
class connection;
}

namespace search_index {

// The indexed tables, as search_index_state names them.
inline constexpr std::string_view kTitles = "mail_title";
inline constexpr std::string_view kContents = "mail_content";

// The indexes over ("id", "mail_uid_id", "mail_box") of the titles and
// ("id", "title_id") of the contents.
inline constexpr std::string_view kTitleRows = "mail_title_id_account_box";
inline constexpr std::string_view kContentRows = "mail_content_id_title";

// Creates whatever of the above is missing, in one transaction; a store's
// existing rows start in the tail. Run at start-up, alone.
void create(mb::sqlite::connection& db);

// Whether the store has `table`'s index and the row indexes above (a store
// made by other means, or one where creating them failed, has none: the
// searches scan).
boost::asio::awaitable<bool> available(MailDao& dao, std::string_view table);

// Whether the store counts its address texts (db/address_texts.h; a store
// where making them failed has none, and the look-up reads the titles).
// Asked of the store once: only a start makes them.
boost::asio::awaitable<bool> counts_address_texts(MailDao& dao);

// Whether `table`'s tail is empty.
boost::asio::awaitable<bool> complete(MailDao& dao, std::string_view table);

// Indexes the tails of both tables, a batch per transaction, until they are
// empty. Logs "search index ready: <table>" for each table it indexed rows
// of. A store failure ends it (logged); the rows stay in the tail.
// First, once per store, an index an earlier version wrote in a form that
// left out the last characters before a NUL is mended, in one transaction
// that reads every indexed row ("search index mended: <table>").
boost::asio::awaitable<void> index_pending(MailDao& dao);

// For the life of the service: index_pending once the store, after it
// changed (here or in any other program), has been left alone for a second,
// and a batch at a time only while no title or content is added, so that
// indexing never slows synchronisation. An idle store costs a look at its
// change mark a second (DB::change_mark), and no statement.
boost::asio::awaitable<void> keep_indexing(MailDao& dao);

}  // namespace search_index
