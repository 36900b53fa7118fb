#pragma once
// Marks along each folder's list (titles by UID, newest first), held in
// memory, so that a deep page of /get_local_mail_list starts at a mark near
// it instead of walking the folder's index from the top: SQLite has no
// count in its B-trees, so OFFSET 100000 steps over 100,000 entries.
//
// A mark is the UID at which a run of equal UIDs starts, with its position
// in the list; a page at any offset past it is then the titles from that UID
// down, less the positions in between. Like the search directory, the marks
// are a copy of the store's truth and are only used where they are known to
// be it: they carry the generation they were read at
// (db/search_directory.h), which every title added, dropped, moved to
// another folder or account, or given another UID moves, and a page is
// answered from them only inside the read transaction that finds the store
// still at that generation.
#include <cstdint>
#include <map>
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

class MailDao;

namespace mb::sqlite {
class connection;
}

namespace page_marks {

// Positions between two marks at least (a run of equal UIDs can push the
// next further): the most a page read from a mark steps over.
inline constexpr std::int64_t kSpacing = 256;

class Marks {
 public:
  static constexpr std::string_view kName = "page marks";
  struct Mark {
    std::int64_t uuid = 0;
    std::int64_t position = 0;
  };

  // Walks every title's account, folder and UID in list order, in the
  // caller's read transaction. Nothing when the store has no generation.
  // A folder with a UID that is not a whole number gets no marks: its
  // order beside the others is SQLite's to tell, not this code's.
  static std::shared_ptr<const Marks> read(mb::sqlite::connection& db);

  std::int64_t generation() const { return generation_; }
  // The folder's marks by position; nothing for a folder without marks.
  const std::vector<Mark>* folder(std::int64_t account, const std::string& folder) const;
  // For the log: how many folders have marks.
  std::string described() const;

 private:
  std::int64_t generation_ = 0;
  std::map<std::pair<std::int64_t, std::string>, std::vector<Mark>> folders_;
};

// A page of a folder's titles as local_list_tail's statement without ids
// gives it (records in table order), read in the caller's read transaction
// from the last mark at or before `offset`. Nothing when the marks are not of
// the store's generation (`stale` then says so), or have no mark for it.
struct Page {
  std::optional<boost::json::array> titles;
  bool stale = false;
};
Page page(mb::sqlite::connection& db, const Marks& marks, const boost::json::value& account, const std::string& folder,
          std::int64_t size, std::int64_t offset);

// The service's marks (MailDao::page_marks).
using Shelf = memory_copy::Shelf<Marks>;

// The page through the service's marks, as page gives it; nothing when they
// cannot answer, and the caller then asks the statement. Marks missing or
// stale are read anew in the background meanwhile.
boost::asio::awaitable<std::optional<boost::json::array>> page(MailDao& dao, boost::json::value account,
                                                               std::string folder, std::int64_t size,
                                                               std::int64_t offset);

}  // namespace page_marks
