// MailDao against a real store file made by create_db in a private folder,
// every operation awaited on a real io_context.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "config/config.h"
#include "db/create_db.h"
#include "db/dao.h"
#include "db/fields.h"
#include "store_support.h"

namespace json = boost::json;
using boost::asio::awaitable;
using store_test::run_loop;
using testing::HasSubstr;
using testing::Not;

namespace {

json::object title_record(int64_t account, int64_t uid, std::string_view subject, std::string_view from,
                          std::string_view to) {
  return {{"msg_id", "<" + std::to_string(uid) + "@example.org>"},
          {"uuid", uid},
          {"mail_box", "INBOX"},
          {"subject", subject},
          {"to", to},
          {"cc", ""},
          {"bcc", ""},
          {"from", from},
          {"date", "Mon, 1 Jan 2024 10:00:00 +0800"},
          {"gm_time", 1704074400},
          {"tag", "[]"},
          {"mail_uid_id", account}};
}

// json::object iterates in insertion order, so comparing this list with column_names checks the
// order of the keys as well as their presence.
std::vector<std::string> keys_of(const json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

std::vector<std::string> column_names(std::string_view table) {
  std::vector<std::string> names;
  for (const Field& f : fields(table)) names.emplace_back(f.name);
  return names;
}

// GoogleTest builds a new fixture for each test, so each one starts with its own folder and a
// store holding just the default settings. Accounts, titles and contents start empty and their ids
// count from 1, which is why tests can write account 1 as a literal after one add_account.
class MailDaoTest : public testing::Test {
 protected:
  void SetUp() override {
    // dao is constructed before SetUp runs, when its file does not exist yet. The store has to be
    // made here, before the first operation.
    config::set_user_path(dir.path().string());
    create_db();
  }

  // Returns the new account's id. Users default to 7, so tests that tell users apart pass their
  // own.
  int64_t add_account(std::string_view name, int64_t user = 7) {
    return run_loop(dao.add_account({{"mail_account_name", name},
                                     {"mail_account_psd", "stored-form"},
                                     {"mail_setting_host", "example.org"},
                                     {"mail_user_id", user}}));
  }

  int64_t add_title(int64_t account, int64_t uid, std::string_view subject,
                    std::string_view from = "alice@example.org", std::string_view to = "bob@example.org") {
    return run_loop(dao.add_title(title_record(account, uid, subject, from, to)));
  }

  // Returns the id of the content row, not that of the title it belongs to.
  int64_t add_content(int64_t title_id, std::string_view plain) {
    return run_loop(dao.add_content(
        {{"title_id", title_id}, {"content", ""}, {"plain", plain}, {"html", ""}, {"attachments", "[]"}}));
  }

  // Every row of every table, as text: equal snapshots mean nothing changed.
  std::string snapshot() {
    // Reads over a second connection, so it sees what is committed in the file and not what dao
    // may hold in memory.
    auto raw = store_test::open_raw(path());
    std::string out;
    for (std::string_view table : table_list) {
      // Ordering by the first column makes the text independent of the order in which SQLite
      // happens to return the rows.
      auto st = raw.prepare("select * from " + std::string(table) + " order by 1");
      out += std::string(table) + ":";
      while (st.step()) {
        for (int i = 0; i < st.column_count(); ++i) {
          // Null gets its own mark, since otherwise a change between null and empty text would not
          // show.
          out += st.type(i) == mb::sqlite::column_type::null ? "<null>" : std::string(st.column_text(i));
          out += "|";
        }
        out += "\n";
      }
    }
    return out;
  }

  int64_t count(std::string_view table) {
    auto raw = store_test::open_raw(path());
    return store_test::scalar(raw, "select count(*) from " + std::string(table));
  }

  std::string path() const { return dir.file("db400.db3"); }

  // dir must stay declared before dao: dao's initialiser reads the path from it, and members are
  // destroyed in reverse order, so dao goes while the folder is still there.
  store_test::TempDir dir;
  MailDao dao{dir.file("db400.db3")};
};

// Column names cannot be bound like values, so a name that is not a column of the table must be
// refused by the DAO. Each case must fail with that reason and leave all listed tables as they
// were.
TEST_F(MailDaoTest, NamesNotInTheTableFailBeforeAnythingChanges) {
  add_account("first@example.org");
  add_title(1, 10, "kept");
  struct Case {
    const char* what;
    std::function<awaitable<void>(MailDao&)> op;
  };
  // Records and conditions are built outside the co_await
  // (async/co_await_temporaries.h).
  const Case cases[] = {
      {"setting record with an account column",
       [](MailDao& d) -> awaitable<void> {
         // The three required columns are all present, so the foreign column is the only thing
         // that can make this insert fail.
         json::object r{{"host", "x.org"},
                        {"imap_server_host", "imap.x.org"},
                        {"smtp_server_host", "smtp.x.org"},
                        {"mail_account_name", "a@x.org"}};
         co_await d.add_setting(std::move(r));
       }},
      {"folder condition on an account column",
       [](MailDao& d) -> awaitable<void> {
         Conditions c{{"mail_account_name", json::value("first@example.org")}};
         co_await d.query_box(std::move(c));
       }},
      {"condition name carrying statement text",
       [](MailDao& d) -> awaitable<void> {
         // Pasted between quotes, this name would close the column name and add a condition that
         // is true for each row. It has to be compared as a whole with the known columns instead.
         Conditions c{{"id\"=1 or \"1\"=\"1", json::value(1)}};
         co_await d.query_title(std::move(c));
       }},
      {"update key of another table",
       [](MailDao& d) -> awaitable<void> {
         // mail_account_name does belong to the table and host does not. The valid part must not
         // be applied on its own, and the snapshot would show it if account 1 were renamed.
         json::object r{{"id", 1}, {"mail_account_name", "changed@example.org"}, {"host", "x.org"}};
         co_await d.update_account(r);
       }},
      {"insert key carrying statement text",
       [](MailDao& d) -> awaitable<void> {
         // As raw statement text this key would finish the insert and go on to drop mail_title.
         json::object r{{"title_id", 1}, {"plain) values (1); drop table mail_title; --", "x"}};
         co_await d.add_content(std::move(r));
       }},
  };
  const std::string before = snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A try block rather than EXPECT_ANY_THROW, because the message has to be checked too: an
    // error for another reason would not prove that the name was refused. ADD_FAILURE reports the
    // case in which nothing is thrown.
    try {
      run_loop(c.op(dao));
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr("no such column"));
    }
    EXPECT_EQ(snapshot(), before);
  }
}

// The record is passed by reference and changed: id is taken out to select the row, and the keys
// that remain become the columns to set.
TEST_F(MailDaoTest, UpdateTakesIdOutOfTheCallersRecordAndSetsTheRest) {
  auto original = run_loop(dao.query_setting({{"id", 3}}));
  ASSERT_EQ(original.size(), 1u);
  // Kept as text so that the row next to the updated one can be compared later. An update without
  // its condition on id would change it.
  const std::string neighbour = json::serialize(run_loop(dao.query_setting({{"id", 2}})));

  json::object record{{"id", 3}, {"host", "example.org"}, {"imap_server_host", "imap.example.org"}};
  // Only the update runs under the capture, so the checks on the log are not affected by the
  // queries around it.
  testing::internal::CaptureStderr();
  run_loop(dao.update_setting(record));
  const std::string log = testing::internal::GetCapturedStderr();

  // The remaining keys keep their order. Boost.JSON's plain erase moves the last element into the
  // gap, which would give imap_server_host first, so replacing an order-preserving removal with it
  // breaks this check.
  EXPECT_EQ(keys_of(record), (std::vector<std::string>{"host", "imap_server_host"}));
  auto row = run_loop(dao.query_setting({{"id", 3}})).at(0).as_object();
  EXPECT_EQ(row.at("host"), "example.org");
  EXPECT_EQ(row.at("imap_server_host"), "imap.example.org");
  // A column that the record does not name keeps its value instead of falling back to a default or
  // to null.
  EXPECT_EQ(row.at("smtp_server_host"), original.at(0).at("smtp_server_host"));
  EXPECT_EQ(json::serialize(run_loop(dao.query_setting({{"id", 2}}))), neighbour);
  // The statement text is logged; the values are bound, so they are not in it.
  EXPECT_THAT(log, HasSubstr("update mail_setting set"));
  EXPECT_THAT(log, Not(HasSubstr("example.org")));
}

// Two records that cannot form an update: one with nothing to set, and one with no row to select,
// which must not turn into an update of the whole table.
TEST_F(MailDaoTest, UpdatesThatCannotRunChangeNothing) {
  add_account("first@example.org");
  int64_t id = add_title(1, 10, "subject");
  struct Case {
    const char* what;
    json::object record;
    json::object record_after;
  };
  // record_after shows when the failure comes. With only an id, the id has already been taken out,
  // so the caller is left with an empty object; without an id the record stays as it was.
  const Case cases[] = {
      {"only id", {{"id", id}}, {}},
      {"no id", {{"subject", "changed"}}, {{"subject", "changed"}}},
  };
  const std::string before = snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // update_title may change its argument, so each case runs on a copy of the constant one.
    json::object record = c.record;
    EXPECT_ANY_THROW(run_loop(dao.update_title(record)));
    EXPECT_EQ(record, c.record_after);
    EXPECT_EQ(snapshot(), before);
  }
}

// Inserts alternate between tables, so an id taken from the wrong table or from an earlier insert
// would show.
TEST_F(MailDaoTest, InsertsGiveTheIdOfTheirOwnRow) {
  const int64_t first_account = add_account("a@example.org");
  add_account("b@example.org");
  const int64_t third_account = add_account("c@example.org");
  const int64_t box = run_loop(dao.add_box({{"update_time", 0},
                                            {"mail_count", 12},
                                            {"mail_box_cn", "收件箱"},
                                            {"mail_box_en", "INBOX"},
                                            {"account_id", third_account}}));
  // The third account has id 3, while the first folder of an empty mail_box gets 1. Equal ids
  // would mean that the account's id was returned again.
  EXPECT_NE(box, third_account);
  auto rows = run_loop(dao.query_box({{"id", box}}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("mail_box_en"), "INBOX");
  EXPECT_EQ(rows[0].at("account_id"), third_account);
  // The record above lists update_time first, yet the row comes back in the table's column order,
  // so the order of the input has no influence on the result.
  EXPECT_EQ(keys_of(rows[0].as_object()), column_names("mail_box"));

  const int64_t fourth_account = add_account("d@example.org");
  // The folder insert in between must not disturb the accounts' numbering: the fourth account
  // follows the third, 4 after 3.
  EXPECT_EQ(fourth_account, third_account + 1);
  EXPECT_EQ(run_loop(dao.query_account({{"id", first_account}})).at(0).at("mail_account_name"),
            "a@example.org");
}

TEST_F(MailDaoTest, SettingColumnsLeftOutTakeTheirDefaultsAndBooleansAreStoredAsNumbers) {
  // The ports and type are left out on purpose, and the two flags are given as JSON booleans.
  const int64_t id = run_loop(dao.add_setting({{"host", "example.org"},
                                               {"imap_server_host", "imap.example.org"},
                                               {"smtp_server_host", "smtp.example.org"},
                                               {"enable_starttls", true},
                                               {"exchange_server", false}}));
  auto row = run_loop(dao.query_setting({{{"host", "example.org"}}})).at(0).as_object();
  EXPECT_EQ(row.at("id"), id);
  // 993 and 465 come from the table definition. The rows that create_db inserts have 143 and 25,
  // so this also shows that the new row was read and not one of those.
  EXPECT_EQ(row.at("imap_server_port"), 993);
  EXPECT_EQ(row.at("smtp_server_port"), 465);
  EXPECT_EQ(row.at("type"), "imap4");
  EXPECT_EQ(row.at("enable_starttls"), 1);
  EXPECT_EQ(row.at("exchange_server"), 0);
  EXPECT_EQ(keys_of(row), column_names("mail_setting"));
}

// A column or a bound parameter takes a single value. Arrays and objects must be refused on each
// of the three ways in: an inserted record, a condition and the value list of a raw statement.
TEST_F(MailDaoTest, ListAndMapValuesFailAndAddNothing) {
  const json::value bad_values[] = {json::array{1, 2}, json::object{{"a", 1}}};
  for (const auto& bad : bad_values) {
    SCOPED_TRACE(json::serialize(bad));
    const std::string before = snapshot();
    EXPECT_ANY_THROW(run_loop(dao.add_account(
        {{"mail_account_name", bad}, {"mail_account_psd", "p"}, {"mail_setting_host", "h"}, {"mail_user_id", 1}})));
    EXPECT_ANY_THROW(run_loop(dao.query_account({{"mail_account_name", bad}})));
    // The snapshot below covers this delete as well: it must be refused before it runs, not run
    // with some substitute value.
    EXPECT_ANY_THROW(run_loop(dao.excute_sql("delete from mail_setting where \"id\"=?", json::array{bad})));
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(MailDaoTest, TitleInsertLackingARequiredColumnFailsWithNoRow) {
  add_account("a@example.org");
  // change spoils an otherwise complete record, and column is the name that the error must
  // contain. SQLite reports a failed not-null constraint as table.column, for example
  // mail_title.to.
  struct Case {
    const char* what;
    std::function<void(json::object&)> change;
    const char* column;
  };
  // Leaving "to" out and setting it to null must fail alike: the column has no default, so an
  // absent value becomes null in the insert.
  const Case cases[] = {
      {"no to", [](json::object& r) { r.erase("to"); }, "mail_title.to"},
      {"null to", [](json::object& r) { r["to"] = nullptr; }, "mail_title.to"},
      {"no subject", [](json::object& r) { r.erase("subject"); }, "mail_title.subject"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json::object record = title_record(1, 5, "s", "a@example.org", "b@example.org");
    c.change(record);
    try {
      run_loop(dao.add_title(record));
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.column));
    }
    // Each case adds nothing, so the count is still 0 after the last one.
    EXPECT_EQ(count("mail_title"), 0);
  }
}

// Workers keep statements prepared: the same statement text runs again after
// a failure, and with the values of its own call only.
TEST_F(MailDaoTest, AStatementRunsAgainAfterItFailedWithItsOwnValues) {
  add_account("a@example.org");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Round 0 tries uid 100, which is refused, and then stores uid 200; round 1 uses 101 and 201.
    // Both records have the same keys and therefore the same statement text.
    json::object refused = title_record(1, 100 + round, "refused", "a@example.org", "b@example.org");
    refused["to"] = nullptr;
    EXPECT_THROW(run_loop(dao.add_title(refused)), std::exception);
    const int64_t uid = 200 + round;
    run_loop(dao.add_title(title_record(1, uid, "kept " + std::to_string(round), "c@example.org", "d@example.org")));
    const json::array rows = run_loop(dao.query_title({{"uuid", uid}}));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("subject"), json::value("kept " + std::to_string(round)));
    // The failed call bound null here and used another sender, so a value left over from it would
    // show in this row.
    EXPECT_EQ(rows[0].at("to"), "d@example.org");
  }
  // Three rounds with one stored row each; the refused titles have left nothing behind.
  EXPECT_EQ(count("mail_title"), 3);
}

// A batch's contents go in together; one the store refuses (null title_id)
// or that names no column fails alone, and the others are stored.
TEST_F(MailDaoTest, AddContentsStoresAllButTheFailingOnes) {
  add_account("a@example.org");
  const int64_t first = add_title(1, 10, "first");
  const int64_t second = add_title(1, 11, "second");
  // title_id is a json::value so that one case can pass null. html is null in all of them, which
  // the table allows, so it is not a reason for a failure.
  auto content = [](json::value title_id, std::string_view plain) {
    return json::object{{"title_id", title_id}, {"content", ""}, {"plain", plain}, {"html", nullptr}, {"attachments", "[]"}};
  };
  json::object unknown_column = content(second, "x");
  unknown_column["nope"] = 1;
  // The result has one entry per content, in the order of the input: no value means stored, and
  // text gives the reason for the failure. Here entries 1 and 2 fail, between two contents that
  // must still go in.
  const auto failures = run_loop(dao.add_contents(
      {content(first, "one"), content(nullptr, "refused"), unknown_column, content(second, "two")}));
  ASSERT_EQ(failures.size(), 4u);
  EXPECT_FALSE(failures[0]);
  // Asserted before the text is read, because dereferencing an empty optional is undefined.
  ASSERT_TRUE(failures[1]);
  EXPECT_THAT(*failures[1], HasSubstr("title_id"));
  ASSERT_TRUE(failures[2]);
  EXPECT_THAT(*failures[2], HasSubstr("nope"));
  EXPECT_FALSE(failures[3]);
  EXPECT_EQ(count("mail_content"), 2);
  // This content comes after both failing ones, so a failure must not end the batch early.
  EXPECT_EQ(run_loop(dao.query_content({{"title_id", second}})).at(0).at("plain"), "two");

  // A batch with no failure still returns one entry per content. The two rows bring the count from
  // 2 to 4.
  const auto together = run_loop(dao.add_contents({content(first, "three"), content(second, "four")}));
  EXPECT_EQ(together, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  EXPECT_EQ(count("mail_content"), 4);
}

// Every content write is counted once it has run, a failed one too (part of
// a batch may be stored even then); other writes are not.
TEST_F(MailDaoTest, ContentWritesAreCountedWhetherTheyStoreOrFail) {
  add_account("a@example.org");
  const int64_t title = add_title(1, 10, "first");
  // The title added just before does not count, so the counter starts from 0 here.
  EXPECT_EQ(dao.content_writes(), 0u);
  add_content(title, "one");
  EXPECT_EQ(dao.content_writes(), 1u);
  run_loop(dao.add_contents({{{"title_id", title}, {"content", ""}, {"plain", "two"}, {"html", ""}, {"attachments", "[]"}}}));
  EXPECT_EQ(dao.content_writes(), 2u);
  // The unknown column is refused and nothing is stored, yet the counter goes from 2 to 3. A
  // reader that compares counter values can therefore see a change where no row was added, but
  // does not miss a write.
  EXPECT_THROW(run_loop(dao.add_content({{"no_such_column", 1}})), std::exception);
  EXPECT_EQ(dao.content_writes(), 3u);
  add_title(1, 11, "second");
  run_loop(dao.set_uidvalidity(1, "INBOX", 5));
  EXPECT_EQ(dao.content_writes(), 3u);
}

// Deleting a title takes its contents with it, and other titles keep theirs.
TEST_F(MailDaoTest, DelTitleRemovesTheTitleAndItsContents) {
  add_account("a@example.org");
  const int64_t doomed = add_title(1, 10, "doomed");
  const int64_t kept = add_title(1, 11, "kept");
  // Two contents on one title, so removing only the first match would leave a row for the check
  // below to find.
  add_content(doomed, "one");
  add_content(doomed, "two");
  const int64_t kept_content = add_content(kept, "three");

  // The id is passed as text. The integer affinity of the id columns has to make it match both the
  // title and its contents.
  run_loop(dao.del_title(json::value(std::to_string(doomed))));
  EXPECT_TRUE(run_loop(dao.query_title({{"id", doomed}})).empty());
  EXPECT_TRUE(run_loop(dao.query_content({{"title_id", doomed}})).empty());
  auto left = run_loop(dao.query_content({{"title_id", kept}}));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].at("id"), kept_content);

  const std::string before = snapshot();
  // An id that has no title is not an error: the call returns normally and changes nothing.
  run_loop(dao.del_title(doomed + 100));
  EXPECT_EQ(snapshot(), before);
}

TEST_F(MailDaoTest, DeletesBySettingAndByAccount) {
  const int64_t a = add_account("a@example.org");
  const int64_t b = add_account("b@example.org");
  for (int64_t account : {a, a, b}) {
    run_loop(dao.add_box({{"mail_count", 0}, {"account_id", account}, {"mail_box_en", "INBOX"}, {"mail_box_cn", "收件箱"}}));
  }
  // del_box takes an account id, not a folder id. Account 1 owns folders 1 and 2, so a deletion by
  // folder id would leave folder 2 in place and fail the next check.
  run_loop(dao.del_box(a));
  EXPECT_TRUE(run_loop(dao.query_box({{"account_id", a}})).empty());
  EXPECT_EQ(run_loop(dao.query_box({{"account_id", b}})).size(), 1u);

  const auto settings = count("mail_setting");
  run_loop(dao.del_setting("1"));
  EXPECT_TRUE(run_loop(dao.query_setting({{"id", 1}})).empty());
  // One row fewer in total: the condition on id holds for a text value too, and the other settings
  // stay.
  EXPECT_EQ(count("mail_setting"), settings - 1);
}

TEST_F(MailDaoTest, EqualityConditionsMatchByAffinity) {
  // Ids run from 1 to 6. Account 5 alone belongs to user 77, the others to user 7, which the case
  // with excluding conditions relies on.
  for (int i = 1; i <= 6; ++i) add_account("user" + std::to_string(i) + "@example.org", i == 5 ? 77 : 7);
  struct Case {
    const char* what;
    Conditions conditions;
    std::vector<std::string> names;
  };
  // SQLite converts a text operand when it is compared with an integer column, so "5" and 5 find
  // the same row. Conditions are joined by and: id 5 has user 77, so asking for user 7 as well
  // gives nothing. A comparison with null is not true for any row.
  const Case cases[] = {
      {"id as text", {{{"id", "5"}}}, {"user5@example.org"}},
      {"id as number", {{"id", 5}}, {"user5@example.org"}},
      {"user as text and name", {{"mail_user_id", "7"}, {"mail_account_name", "user2@example.org"}}, {"user2@example.org"}},
      {"conditions that exclude each other", {{"id", "5"}, {"mail_user_id", 7}}, {}},
      {"null matches nothing", {{"mail_user_id", nullptr}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> names;
    for (const auto& r : run_loop(dao.query_account(c.conditions))) {
      names.emplace_back(r.at("mail_account_name").as_string());
    }
    EXPECT_EQ(names, c.names);
  }
  // An empty set of conditions is an error here and does not mean all accounts.
  EXPECT_ANY_THROW(run_loop(dao.query_account({})));
}

TEST_F(MailDaoTest, QueryTitleTakesATail) {
  for (int i = 1; i <= 3; ++i) add_account("a" + std::to_string(i) + "@example.org");
  // Titles one, two and five belong to account 1, three to account 2 and four to account 3. Their
  // uids 1 to 5 follow the order of insertion, as do their ids.
  add_title(1, 1, "one", "alice@example.org");
  add_title(1, 2, "two", "bob@example.org");
  add_title(2, 3, "three", "alice@example.org");
  add_title(3, 4, "four", "Alice <alice@example.org>");
  add_title(1, 5, "five", "alice@example.org");
  struct Case {
    const char* what;
    Conditions conditions;
    std::string tail;
    json::array values;
    std::vector<std::string> subjects;
  };
  // Condition values are bound before the tail's. In the first case accounts 1 and 3 with alice as
  // sender give one, four and five; two is from bob and three is in account 2. In the second,
  // account 1 sorted by falling uid is five, two, one, and "limit ?, ?" with 1 and 2 skips one row
  // and takes two.
  const Case cases[] = {
      {"tail alone",
       {},
       // Spelled-out order: the start-up indexes may hand rows out in theirs.
       "\"mail_uid_id\" in (?, ?) and \"from\" like ? order by \"id\"",
       {1, "3", "%alice%"},
       {"one", "four", "five"}},
      {"conditions, then order and limit",
       {{"mail_box", "INBOX"}, {"mail_uid_id", "1"}},
       "order by \"uuid\" desc limit ?, ?",
       {1, 2},
       {"two", "one"}},
      {"conditions and no tail", {{"mail_uid_id", 2}}, "", {}, {"three"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> subjects;
    auto rows = run_loop(dao.query_title(c.conditions, c.tail, c.values));
    for (const auto& r : rows) {
      EXPECT_EQ(keys_of(r.as_object()), column_names("mail_title"));
      subjects.emplace_back(r.at("subject").as_string());
    }
    EXPECT_EQ(subjects, c.subjects);
  }
  // With neither conditions nor a tail the call fails instead of returning the whole table.
  EXPECT_ANY_THROW(run_loop(dao.query_title({})));
}

// Quotes, statement text, like wildcards, a placeholder and non-ASCII text must come back exactly
// as given, both as stored values and as conditions.
TEST_F(MailDaoTest, ValuesAreStoredLiterally) {
  add_account("a@example.org");
  const std::string texts[] = {
      "'); drop table mail_title; --",
      "\"double\" and 'single' quotes",
      "100% _match_ \\ ?",
      "中文主题：会议纪要",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    // Each round uses the same account, folder and uid, so the lookup indexes over those columns
    // must not be unique or the second insert would fail.
    const int64_t id = add_title(1, 1, t, t, t);
    auto by_id = run_loop(dao.query_title({{"id", id}}));
    ASSERT_EQ(by_id.size(), 1u);
    EXPECT_EQ(by_id[0].at("subject"), t.c_str());
    EXPECT_EQ(by_id[0].at("from"), t.c_str());
    // The condition compares for equality, so % and _ stand for themselves. One row in the result
    // also means that no text matches the row of another.
    auto by_text = run_loop(dao.query_title({{"subject", json::value(t)}}));
    ASSERT_EQ(by_text.size(), 1u);
    EXPECT_EQ(by_text[0].at("id"), id);
  }
  // One row per text: none was lost, and the table itself is still there after the text that tries
  // to drop it.
  EXPECT_EQ(count("mail_title"), static_cast<int64_t>(std::size(texts)));
}

// Covers the three calls that take a whole statement: query_sql gives rows as arrays, excute_sql
// changes data, and nocontent_title_list gives title objects.
TEST_F(MailDaoTest, RawStatements) {
  add_account("a@example.org");
  const int64_t with_body = add_title(1, 10, "read");
  const int64_t bare_low = add_title(1, 11, "bare low");
  const int64_t bare_high = add_title(1, 12, "bare high", "x@example.org", "y@example.org");
  const int64_t content = add_content(with_body, "body");

  testing::internal::CaptureStderr();
  // The account is bound as text and the uid as a number. Uids above 10 leave 11 and 12, in that
  // order.
  auto rows = run_loop(dao.query_sql("select \"id\", \"subject\", \"gm_time\", \"cc\" from mail_title "
                                     "where \"mail_uid_id\"=? and \"uuid\">? order by \"uuid\"",
                                     {"1", 10}));
  const std::string log = testing::internal::GetCapturedStderr();
  // Each row is an array in the order of the select list, without column names, so a caller has to
  // know the order it asked for.
  EXPECT_EQ(rows, (json::array{json::array{bare_low, "bare low", 1704074400, ""},
                               json::array{bare_high, "bare high", 1704074400, ""}}));
  EXPECT_THAT(log, HasSubstr("sql:select \"id\", \"subject\""));

  run_loop(dao.excute_sql("update mail_content set \"attachments\"=? where \"id\"=?",
                          {"[{\"name\":\"a.pdf\"}]", content}));
  EXPECT_EQ(run_loop(dao.query_content({{"id", content}})).at(0).at("attachments"), "[{\"name\":\"a.pdf\"}]");

  // The outer join gives a title without content a row in which c."id" is null, and the condition
  // keeps just those. The title with uid 10 has a content and drops out; 12 comes before 11
  // because the uid sorts downwards.
  const std::string no_content =
      "select t.* from mail_title t left outer join mail_content c on c.\"title_id\" = t.\"id\" "
      "where c.\"id\" is null and t.\"mail_uid_id\"=? order by t.\"uuid\" desc limit 4";
  auto titles = run_loop(dao.nocontent_title_list(no_content, {1}));
  ASSERT_EQ(titles.size(), 2u);
  EXPECT_EQ(titles[0].at("id"), bare_high);
  EXPECT_EQ(titles[0].at("from"), "x@example.org");
  EXPECT_EQ(titles[1].at("id"), bare_low);
  EXPECT_EQ(keys_of(titles[0].as_object()), column_names("mail_title"));

  // The result objects need all mail_title columns, so a statement that selects only some of them
  // is an error. query_sql has no such rule.
  EXPECT_ANY_THROW(run_loop(dao.nocontent_title_list("select \"id\" from mail_title", {})));
  EXPECT_ANY_THROW(run_loop(dao.query_sql("select * from no_such_table", {})));
}

// The value of a folder is kept in memory after the first read, so each write through the DAO has
// to update the memory as well as the store.
TEST_F(MailDaoTest, FolderValidityIsReadOnceAndFollowsEveryWrite) {
  add_account("a@example.org");
  const int64_t title = add_title(1, 10, "in INBOX");
  // Nothing is recorded for the folder yet, which is reported as no value and not as 0. This read
  // must not fix that answer in memory either: the next lines write 5 and expect it back.
  EXPECT_EQ(run_loop(dao.query_uidvalidity(1, "INBOX")), std::nullopt);
  run_loop(dao.set_uidvalidity(1, "INBOX", 5));
  EXPECT_EQ(run_loop(dao.query_uidvalidity(1, "INBOX")), 5u);
  // The key is account and folder together, so account 2 does not see the value of the INBOX of
  // account 1.
  EXPECT_EQ(run_loop(dao.query_uidvalidity(2, "INBOX")), std::nullopt);

  // Read from memory once read: a change behind the facade's back does not
  // show (every writer in the service goes through it).
  {
    auto raw = store_test::open_raw(path());
    raw.exec("update mail_box_uidvalidity set uidvalidity = 6 where account_id = 1");
  }
  EXPECT_EQ(run_loop(dao.query_uidvalidity(1, "INBOX")), 5u);

  // Removes the titles of the folder and records the new validity in one call. The 9 has to
  // replace both the 5 in memory and the 6 in the file.
  run_loop(dao.forget_folder(1, "INBOX", 9));
  EXPECT_EQ(run_loop(dao.query_uidvalidity(1, "INBOX")), 9u);
  EXPECT_TRUE(run_loop(dao.query_title({{"id", title}})).empty());
  {
    auto raw = store_test::open_raw(path());
    // Read from the file, because the query above could have been answered from memory alone.
    EXPECT_EQ(store_test::scalar(raw, "select uidvalidity from mail_box_uidvalidity where account_id = 1"), 9);
  }

  // A read that overlaps a write keeps its answer to itself: the value read
  // after both is the written one, whichever finished first.
  // Each folder is read for the first time here, so the read goes to the store.
  const std::pair<const char*, std::uint32_t> overlaps[] = {{"Sent", 11}, {"Drafts", 12}, {"Junk", 13}};
  for (const auto& [folder, value] : overlaps) {
    // Both coroutines start on one loop, the read first. If the read finds no row and finishes
    // after the write, storing its empty answer in memory would hide the new value, and the query
    // below would show that.
    boost::asio::io_context loop;
    boost::asio::co_spawn(loop, dao.query_uidvalidity(1, folder), boost::asio::detached);
    boost::asio::co_spawn(loop, dao.set_uidvalidity(1, folder, value), boost::asio::detached);
    loop.run();
    EXPECT_EQ(run_loop(dao.query_uidvalidity(1, folder)), value) << folder;
  }
}

// An operation must resume its caller on the thread that runs the io_context, whatever thread the
// database work ran on.
TEST_F(MailDaoTest, ResultsArriveOnTheLoopThread) {
  boost::asio::io_context loop;
  // Filled without a lock, which relies on the property under test: all coroutines resume on the
  // one thread that runs the loop.
  std::vector<std::thread::id> resumed;
  std::vector<std::thread::id> ran;
  for (int i = 0; i < 8; ++i) {
    // co_spawn keeps the lambda alive while its coroutine runs. What it captures by reference
    // outlives the loop, because the runner is joined before this function ends.
    boost::asio::co_spawn(
        loop,
        [&]() -> awaitable<void> {
          Conditions first{{"id", 1}};
          co_await dao.query_setting(std::move(first));
          resumed.push_back(std::this_thread::get_id());
        },
        boost::asio::detached);
  }
  // The loop runs on a thread of its own, so a completion delivered on a
  // worker would show a foreign id.
  std::thread::id loop_thread;
  std::thread runner([&] {
    loop_thread = std::this_thread::get_id();
    loop.run();
  });
  // The join has to come before the checks, since the runner writes both loop_thread and resumed.
  runner.join();
  // Without this check, a loop that ended early would pass, as the comparison below would run over
  // fewer entries or none.
  ASSERT_EQ(resumed.size(), 8u);
  for (auto id : resumed) EXPECT_EQ(id, loop_thread);
}

// A write that meets a locked store must wait for the lock and then succeed, instead of failing at
// once as busy.
TEST_F(MailDaoTest, WritesWaitForALockHeldByAnotherConnection) {
  auto other = store_test::open_raw(path());
  // An immediate transaction takes the write lock when it begins, so the store is already locked
  // before the writer starts.
  mb::sqlite::transaction tx(other, mb::sqlite::transaction::kind::immediate);
  other.exec("insert into mail_account (\"mail_user_id\", \"mail_account_name\", \"mail_account_psd\", "
             "\"mail_setting_host\") values (1, 'holder@example.org', 'p', 'example.org')");
  // The commit has to come from another thread, because this one is blocked in add_account until
  // the lock is released.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    tx.commit();
  });
  const int64_t id = add_account("waiter@example.org");
  releaser.join();
  EXPECT_EQ(run_loop(dao.query_account({{"id", id}})).at(0).at("mail_account_name"), "waiter@example.org");
  // Both rows are there: the wait neither lost the holder's insert nor replaced it.
  EXPECT_EQ(count("mail_account"), 2);
}

// A plain TEST, because the fixture would create the store. Constructing the DAO on an absent file
// must succeed; the first operation is what fails.
TEST(MailDaoMissingStore, FailsWithoutCreatingTheFile) {
  store_test::TempDir dir;
  const std::string path = dir.file("db400.db3");
  MailDao dao(path);
  EXPECT_ANY_THROW(run_loop(dao.query_setting({{"id", 1}})));
  // SQLite creates an absent file when it is opened in its usual read-write-create mode, so this
  // holds only while the DAO opens the store without creating it.
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
