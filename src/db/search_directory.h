#pragma once
// Where each title lives (account, folder) and which title each content
// belongs to, held in memory, so that a search the word index answers alone
// (search_terms::exact) turns its tens of thousands of hits into a folder's
// ids without a B-tree search per hit.
//
// It is a copy of the store's truth, so it is only ever used where it is
// known to be that truth: triggers on mail_title and mail_content (any
// program's writes fire them) move a generation number in the transaction of
// every row they add, drop or move, and a directory is read together with
// the generation it was read at. A search compares that number with the
// store's, inside the read transaction its own statements run in; when they
// differ it says so and the caller searches through the statements instead.
// (The folder lists' marks of db/page_marks.h follow the same number, which
// a title's new UID moves as well.)
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "db/memory_copy.h"
#include "db/search_terms.h"

class MailDao;

namespace mb::sqlite {
class connection;
}

namespace search_directory {

// The generation table and its triggers, each made only when missing.
std::vector<std::string> schema();

class Directory {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  static constexpr std::string_view kName = "search directory";

  // Reads every title's account and folder and every content's title, in
  // the caller's read transaction. Nothing when the store has no generation
  // table. When its ids are too sparse to hold by id, a directory that
  // places nothing (usable() false) but knows its generation, so that
  // searches ask the statements without reading it again until the store
  // changes.
  static std::shared_ptr<const Directory> read(mb::sqlite::connection& db);

  bool usable() const { return usable_; }
  // For the log: how many titles it places, or why none.
  std::string described() const;

  std::int64_t generation() const { return generation_; }
  std::size_t titles() const { return title_count_; }

  // The title's account and folder slots (kNone: no such title, or an
  // account that is not a whole number, or a folder name that is not text).
  struct Place {
    std::uint32_t account = kNone;
    std::uint32_t folder = kNone;
  };
  Place title(std::int64_t id) const;
  // The content's title id, or -1.
  std::int64_t title_of_content(std::int64_t id) const;
  std::uint32_t account_slot(std::int64_t account) const;
  const std::string& folder(std::uint32_t slot) const { return folders_[slot]; }

 private:
  std::int64_t generation_ = 0;
  bool usable_ = true;
  std::size_t title_count_ = 0;
  std::vector<Place> titles_;          // by title id
  std::vector<std::uint32_t> contents_;  // by content id: title id, or kNone
  std::vector<std::int64_t> accounts_;   // by slot
  std::vector<std::string> folders_;     // by slot
};

// The store's generation, read in the caller's transaction.
std::optional<std::int64_t> generation(mb::sqlite::connection& db);

// The stored account value the statements' "mail_uid_id" = ? takes the
// client's value for (SQLite's comparison decides, not this code): one value
// at most, as the column converts what it can to whole numbers. Read in the
// caller's transaction; throws for a value no statement takes.
struct StoredAccount {
  bool any = false;                // some title has it
  std::optional<std::int64_t> id;  // when `any`: none if not a whole number
};
StoredAccount stored_account(mb::sqlite::connection& db, const boost::json::value& account);

// Which search, over which index.
enum class Over { titles, contents };

struct Search {
  Over over = Over::titles;
  // An exact lookup (search_terms::exact).
  search_terms::Lookup lookup;
  // The account value as the client gave it, compared as the statements do.
  boost::json::value account;
  // The LIKE pattern the rows not yet indexed are tested with.
  std::string pattern;
};

// A folder's ids, folders in the order their first id comes, as
// DB::query_grouped gives them.
using Groups = std::vector<std::pair<std::string, boost::json::array>>;

// The search's ids by folder, as the statements through the index would
// give them, read in the caller's read transaction: the index's hits placed
// through `directory`, and the rows not yet indexed tested by their LIKE.
// Nothing when the directory is not of the store's generation, or the index
// cannot give this word's rows exactly as asked here; `stale` then tells
// whether a directory read now would do.
struct Found {
  std::optional<Groups> groups;
  bool stale = false;
};
Found find(mb::sqlite::connection& db, const Directory& directory, const Search& search);

// The service's directory (MailDao::search_directory).
using Shelf = memory_copy::Shelf<Directory>;

// The search's groups through the service's directory, as find gives them;
// nothing when it cannot answer, and the caller then asks the statements.
// A directory missing or stale is read anew in the background meanwhile.
boost::asio::awaitable<std::optional<Groups>> search(MailDao& dao, Search search);

// Whether a term of the index's vocabulary, quoted as a phrase of a MATCH
// query, stands for itself alone: exactly three well-formed characters (the
// trigram tokenizer makes one term of them). The quoted form is given back.
std::optional<std::string> quoted_term(std::string_view term);

}  // namespace search_directory
