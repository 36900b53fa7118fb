// find_title on a real store file: the id as the routes get it, as text or
// as a number, and the failure when no title has it.
#include "db/title_lookup.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <stdexcept>
#include <string>

#include "config/config.h"
#include "db/create_db.h"
#include "db/dao.h"
#include "store_support.h"

namespace {

namespace json = boost::json;
using store_test::run_loop;

// Looks up one stored title by its id as text and as a number, then ids that no title has. An
// empty failure text in the table marks a lookup that must succeed.
TEST(FindTitle, ByTextOrNumberElseFailsNamingTheId) {
  store_test::TempDir dir;
  // create_db takes no path, so the user path has to be set before it runs; the dao then opens its
  // file in that same folder.
  config::set_user_path(dir.path().string());
  create_db();
  MailDao dao(dir.file("db400.db3"));
  const int64_t id = run_loop(dao.add_title({{"msg_id", "<1@example.org>"}, {"uuid", 41}, {"mail_box", "INBOX"},
                                             {"subject", "found"}, {"to", ""}, {"from", ""}, {"date", "d"},
                                             {"tag", "[]"}, {"mail_uid_id", 1}}));
  const struct {
    json::value id;
    std::string failure;
  } cases[] = {
      {json::value(std::to_string(id)), ""},
      {json::value(id), ""},
      {json::value("99"), "no mail with title_id 99"},
      {json::value(99), "no mail with title_id 99"},
      {json::value("x'1"), "no mail with title_id x'1"},
  };
  for (const auto& c : cases) {
    // Serialized form keeps the quotes, so a failing "99" can be told from a failing 99.
    const std::string shown = json::serialize(c.id);
    if (c.failure.empty()) {
      EXPECT_EQ(run_loop(find_title(dao, c.id)).at("subject"), "found") << shown;
    } else {
      try {
        run_loop(find_title(dao, c.id));
        // Reached only when nothing was thrown; without it a wrongly found title would pass
        // unnoticed.
        ADD_FAILURE() << shown << " found a title";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.failure) << shown;
      }
    }
  }
}

}  // namespace
