#pragma once
// Statement texts of the listing and search routes, apart from the routes so
// the benchmark runs exactly the same text through the sqlite3 tool. Fixed
// pieces and "?" placeholders only: every value, every list element included,
// is bound by the caller in the order the comments give.
#include <cstddef>
#include <string>
#include <string_view>

namespace list_queries {

// "?, ?, ?" for n values (n >= 1).
std::string placeholders(std::size_t n);

// The bound LIKE pattern for "contains `text`": "%" text "%". A "%" or "_"
// inside `text` stays a wildcard: for the words a user types into a search.
std::string contains(std::string_view text);

// The same for an address (from mail or from the client), matched literally:
// "%", "_" and "\" escaped with "\", for the statements below that say
// ESCAPE '\'. Addresses are not patterns: "%" must not list every title.
std::string contains_literally(std::string_view text);

// query_title tail after the equality conditions mail_box, mail_uid_id:
// optionally the ids (one placeholder each), then the page.
// Values: ids..., size, offset.
std::string local_list_tail(std::size_t id_count);
// The same page without ids, read from a mark of the folder's list
// (db/page_marks.h): its titles from the mark's UID down. Values: the mark's
// UID, size, offset from the mark.
extern const std::string_view kMarkedListTail;

// Ids of a folder's titles whose subject, from or to contain the word, in
// store order. Values: folder, account, pattern, pattern, pattern.
extern const std::string_view kHeaderWordIds;
// Ids of a folder's titles, one per content record whose plain text or
// attachment list contains the word, in store order.
// Values: folder, account, pattern, pattern.
extern const std::string_view kContentWordIds;
// Ids of a folder's titles exchanged with one address, newest UID first.
// Values: account, folder, literal pattern, literal pattern.
extern const std::string_view kContactIds;

// query_title tail after the equality condition mail_uid_id: the titles
// exchanged with one address, newest UID first. Values: literal pattern,
// literal pattern.
extern const std::string_view kContactTail;

// Distinct texts of `column` ("from" or "to") among the titles of the
// accounts that contain the keyword. Values: account ids..., literal pattern.
std::string address_texts(std::string_view column, std::size_t account_count);
// The rows of address_texts for "from", then those for "to", each title read
// once: (0, text) for "from", (1, text) for "to", each column's texts in
// address_texts' order. Values: account ids..., literal pattern x4.
std::string address_texts_of_both(std::size_t account_count);

// Titles newer than a time, of the accounts, whose `column` ("to" or "from")
// contains one of the addresses, each joined with its contents (one row per
// content, one row of nulls without), in store order. Columns: uuid, from,
// to, mail_box, date, gm_time, html, plain.
// Values: threshold, account ids..., one literal pattern per address.
std::string related_titles(std::string_view column, std::size_t account_count, std::size_t address_count);

// ---- the same searches through a word index (db/search_index.h) ----
// `ids` is a piece from indexed_ids below: the candidate rows, whose values
// come first. The LIKE tests are those of the statements above, so the rows
// are theirs; ties in UID order fall by id, newest first, as the scans give
// them.

// "(select ...)": the ids of `table` ("mail_title" or "mail_content") whose
// indexed text holds every trigram of a MATCH query (one value), or with
// `prefix`, a trigram in a range of its index's vocabulary (values: low,
// high); and the ids of every row not yet indexed (db/search_index.h).
std::string indexed_ids(std::string_view table, bool prefix);
// "(select ...)": the ids of `table`'s rows not yet indexed alone.
std::string unindexed_ids(std::string_view table);

// mail_box and id of an account's titles in every folder whose subject, from
// or to contain the word, by id. With `exact` (the index answers the word
// exactly, search_terms::exact) only the rows not yet indexed are tested and
// no indexed row is read. Values: ids..., account, pattern x3.
std::string header_word_rows(std::string_view ids, bool exact);
// mail_box and title id, one row per content record whose plain text or
// attachment list contains the word, by title id and content id; `exact` as
// above. Values: content ids..., account, pattern x2.
std::string content_word_rows(std::string_view ids, bool exact);
// mail_box and id of an account's titles in every folder exchanged with one
// address, newest UID first. Values: ids..., account, literal pattern x2.
std::string contact_rows(std::string_view ids);
// Whole title records (columns in table order) of kContactTail's search.
// Values: ids..., account, literal pattern x2.
std::string contact_titles(std::string_view ids);
// address_texts of both columns over candidates. Values: ids..., account
// ids..., literal pattern x4.
std::string address_texts_of_both(std::size_t account_count, std::string_view ids);
// related_titles. Values: ids..., threshold, account ids..., literal
// pattern per address.
std::string related_titles(std::string_view column, std::size_t account_count, std::size_t address_count,
                           std::string_view ids);

}  // namespace list_queries
