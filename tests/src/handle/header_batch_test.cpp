// /back_get_mail_title in-process: the route's handler on a store file and an
// account registry of the test's own (mb_test::RouteAccount), against the
// shared private Dovecot, without the service process. Shows which window of
// headers a batch takes and the title record it stores.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "db/dao.h"
#include "handle/mail_handler_sync.h"
#include "harness/dovecot.h"
#include "harness/mail_fixtures.h"
#include "harness/route_account.h"
#include "harness/run_awaitable.h"
#include "serivces/util.h"

namespace {

namespace json = boost::json;
using mb::test::Dovecot;
using mb::test::run_awaitable;

constexpr int64_t kAccountId = 7;

// The routes' account (id 7), TLS from the first byte; the first batch logs
// it in.
class InProcessAccount : public mb_test::RouteAccount {
 public:
  InProcessAccount() : RouteAccount(kAccountId) {}

  // One header batch of `folder`; the stored count, after checking the envelope.
  int64_t title_batch(const std::string& folder) {
    const json::value v = call<BackGetMailTitle>("/back_get_mail_title", {{"mail_box", folder}});
    EXPECT_EQ(v.at("status"), 3) << v;
    EXPECT_EQ(v.at("errmsg"), "单次同步完成") << v;
    return v.at("data").is_int64() ? v.at("data").as_int64() : -1;
  }

  // The account's stored titles of `folder`, lowest UID first.
  json::array titles(const std::string& folder) {
    Conditions c;
    c.emplace_back("mail_box", json::value(folder));
    c.emplace_back("mail_uid_id", kAccountId);
    return run_awaitable(io(), dao().query_title(std::move(c), "order by uuid"));
  }

  std::vector<int64_t> stored_uids(const std::string& folder) {
    std::vector<int64_t> uids;
    for (const auto& t : titles(folder)) uids.push_back(t.at("uuid").to_number<int64_t>());
    return uids;
  }
};

std::vector<int64_t> range(int64_t first, int64_t last) {
  std::vector<int64_t> r;
  for (int64_t i = first; i <= last; ++i) r.push_back(i);
  return r;
}

// What happens on the server between batches, and what each batch must store.
struct Step {
  enum { append, burn_uids, expunge_uids, batch } what;
  int n;
  int last = 0;  // expunge_uids: UIDs n..last (n alone when 0)
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<int64_t> stored;  // the UIDs stored in the end
};

// Plays `steps` against the account's folder INBOX from another connection,
// running a header batch at each batch step.
void play(InProcessAccount& account, const std::vector<Step>& steps, const char* name) {
  int next_message = 1;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    switch (step.what) {
      case Step::append:
        account.seed().append("INBOX", mb_test::numbered_messages(step.n, next_message));
        next_message += step.n;
        break;
      case Step::burn_uids:
        account.seed().append("INBOX", mb_test::numbered_messages(step.n, 1000));
        account.seed().command("SELECT INBOX");
        account.seed().command("UID STORE " + std::to_string(account.stored_uids("INBOX").back() + 1) +
                               ":* +FLAGS.SILENT (\\Deleted)");
        account.seed().command("EXPUNGE");
        break;
      case Step::expunge_uids:
        account.seed().command("SELECT INBOX");
        account.seed().command("UID STORE " + std::to_string(step.n) + ":" +
                               std::to_string(step.last != 0 ? step.last : step.n) + " +FLAGS.SILENT (\\Deleted)");
        account.seed().command("EXPUNGE");
        break;
      case Step::batch:
        EXPECT_EQ(account.title_batch("INBOX"), step.n) << name << ", step " << i;
        break;
    }
  }
}

TEST(HeaderWindowInProcess, EachBatchTakesTheWindowAfterTheNewestStoredMessage) {
  std::vector<int64_t> gap = range(1, 10);
  gap.insert(gap.end(), {500, 501, 502});
  std::vector<int64_t> restart = range(1, 5);
  restart.push_back(106);
  const Case cases[] = {
      {"empty folder", {{Step::batch, 0}}, {}},
      {"from the top in windows of 51",
       {{Step::append, 60}, {Step::batch, 51}, {Step::batch, 9}, {Step::batch, 0}},
       range(1, 60)},
      // UIDs 11..499 were used and expunged: no UID window after 10 holds a
      // message, so the batch carries on from the newest stored message's place.
      {"across a UID gap wider than one window",
       {{Step::append, 10}, {Step::batch, 10}, {Step::burn_uids, 489}, {Step::append, 3}, {Step::batch, 3},
        {Step::batch, 0}},
       gap},
      // The newest stored message is gone: the batch starts at the top again
      // and stores only what is not stored yet.
      {"newest stored message gone",
       {{Step::append, 5}, {Step::batch, 5}, {Step::burn_uids, 100}, {Step::append, 1}, {Step::expunge_uids, 5},
        {Step::batch, 1}},
       restart},
  };
  for (const Case& c : cases) {
    InProcessAccount account;
    play(account, c.steps, c.name);
    EXPECT_EQ(account.stored_uids("INBOX"), c.stored) << c.name;
  }
}

// Another connection changes the folder while the client's loop of batches
// runs, the batches coming one right after another as a client sends them.
// Whatever the batch connection's view of the folder still shows, a batch
// storing nothing (the end of the loop) means nothing is left, and a message
// gone from the server is never stored as a title.
TEST(HeaderWindowInProcess, ChangesFromAnotherConnectionBetweenBatches) {
  std::vector<int64_t> without_55 = range(1, 60);
  std::erase(without_55, 55);
  const Case cases[] = {
      {"appended to an empty folder",
       {{Step::batch, 0}, {Step::append, 1}, {Step::batch, 1}, {Step::batch, 0}},
       range(1, 1)},
      {"appended right after a full window",
       {{Step::append, 51}, {Step::batch, 51}, {Step::append, 1}, {Step::batch, 1}, {Step::batch, 0}},
       range(1, 52)},
      {"appended right after the last window",
       {{Step::append, 60}, {Step::batch, 51}, {Step::batch, 9}, {Step::append, 2}, {Step::batch, 2},
        {Step::batch, 0}},
       range(1, 62)},
      {"one message of the next window expunged",
       {{Step::append, 60}, {Step::batch, 51}, {Step::expunge_uids, 55, 55}, {Step::batch, 8}, {Step::batch, 0}},
       without_55},
      // The server's news of it comes at the end of the window's header
      // fetch and renumbers the window before its flags are asked for. Its
      // title, stored before, stays (removing titles is not the batch's job).
      {"a stored message before the next window expunged",
       {{Step::append, 60}, {Step::batch, 51}, {Step::expunge_uids, 10, 10}, {Step::batch, 9}, {Step::batch, 0}},
       range(1, 60)},
      {"the whole next window expunged",
       {{Step::append, 55}, {Step::batch, 51}, {Step::expunge_uids, 52, 55}, {Step::batch, 0}},
       range(1, 51)},
      {"the next window's first message expunged, another appended",
       {{Step::append, 55}, {Step::batch, 51}, {Step::expunge_uids, 52, 52}, {Step::append, 1}, {Step::batch, 4},
        {Step::batch, 0}},
       [] {
         std::vector<int64_t> r = range(1, 56);
         std::erase(r, 52);
         return r;
       }()},
  };
  for (const Case& c : cases) {
    InProcessAccount account;
    play(account, c.steps, c.name);
    EXPECT_EQ(account.stored_uids("INBOX"), c.stored) << c.name;
    // Each title holds its own message's texts (numbered_message n says "mn").
    for (const auto& t : account.titles("INBOX"))
      EXPECT_EQ(t.at("subject"), json::value("m" + std::to_string(t.at("uuid").to_number<int64_t>()))) << c.name;
  }
}

TEST(TitleRecordInProcess, StoredFromTheServersHeadersAndFlags) {
  InProcessAccount account;
  account.seed().append("INBOX", {mb_test::raw_message({"From: =?utf-8?b?5byg5LiJ?= <zhang@example.test>",
                                                         "To: b@example.test", "Cc: c@example.test",
                                                         "Subject: =?utf-8?b?5oql5Lu35Y2V?=",
                                                         "Date: Tue, 15 Dec 2026 10:00:00 +0000",
                                                         "Message-ID: <q1@example.test>"})},
                          "\\Seen");
  account.seed().command("SELECT INBOX");  // takes \Recent, which the tag would list otherwise
  ASSERT_EQ(account.title_batch("INBOX"), 1);
  const json::array titles = account.titles("INBOX");
  ASSERT_EQ(titles.size(), 1u);
  const json::object& t = titles[0].as_object();
  EXPECT_EQ(t.at("msg_id"), "<q1@example.test>");
  EXPECT_EQ(t.at("uuid"), 1);
  EXPECT_EQ(t.at("subject"), "报价单");
  EXPECT_EQ(t.at("from"), "张三 <zhang@example.test>");
  EXPECT_EQ(t.at("to"), "b@example.test");
  EXPECT_EQ(t.at("cc"), "c@example.test");
  EXPECT_TRUE(t.at("bcc").is_null()) << "an absent Bcc stays null";
  EXPECT_EQ(t.at("date"), "Tue, 15 Dec 2026 10:00:00 +0000");
  EXPECT_TRUE(t.at("gm_time").is_int64());
  EXPECT_EQ(t.at("tag"), R"(["\\Seen"])");
  EXPECT_EQ(t.at("mail_uid_id"), kAccountId);
}

// The header record as the mailbox operations give it -> the title record.
TEST(TitleRecord, MadeOfOneHeaderRecord) {
  struct Case {
    const char* name;
    json::object header;
    json::object expected;
  };
  const Case cases[] = {
      {"every field",
       {{"message-id", "<a@x>"}, {"uuid", 9}, {"subject", "s"}, {"to", "t@x"}, {"cc", "c@x"}, {"bcc", "b@x"},
        {"from", "f@x"}, {"date", "1 Jun 2020 14:55:06"}, {"flags", json::array{"\\Seen", "\\Flagged"}}},
       {{"msg_id", "<a@x>"}, {"uuid", 9}, {"mail_box", "INBOX"}, {"subject", "s"}, {"to", "t@x"}, {"cc", "c@x"},
        {"bcc", "b@x"}, {"from", "f@x"}, {"date", "1 Jun 2020 14:55:06"},
        {"gm_time", *gmTimestampFromAscTime("1 Jun 2020 14:55:06")}, {"tag", R"(["\\Seen", "\\Flagged"])"},
        {"mail_uid_id", kAccountId}}},
      // Absent texts become empty, null ones too; Cc and Bcc stay absent.
      {"bare",
       {{"uuid", 3}, {"subject", nullptr}, {"date", "1 Jun 2020 14:55:06"}},
       {{"msg_id", ""}, {"uuid", 3}, {"mail_box", "INBOX"}, {"subject", ""}, {"to", ""}, {"from", ""},
        {"date", "1 Jun 2020 14:55:06"}, {"gm_time", *gmTimestampFromAscTime("1 Jun 2020 14:55:06")},
        {"tag", "[]"}, {"mail_uid_id", kAccountId}}},
      // A date that is no date is kept without gm_time; none at all becomes
      // null, which the store refuses (the record is then skipped).
      {"unreadable date",
       {{"uuid", 4}, {"date", "yesterday"}},
       {{"msg_id", ""}, {"uuid", 4}, {"mail_box", "INBOX"}, {"subject", ""}, {"to", ""}, {"from", ""},
        {"date", "yesterday"}, {"tag", "[]"}, {"mail_uid_id", kAccountId}}},
      {"no date",
       {{"uuid", 5}, {"date", ""}},
       {{"msg_id", ""}, {"uuid", 5}, {"mail_box", "INBOX"}, {"subject", ""}, {"to", ""}, {"from", ""},
        {"date", nullptr}, {"tag", "[]"}, {"mail_uid_id", kAccountId}}},
      // The tag is ASCII JSON text.
      {"flag outside ASCII",
       {{"uuid", 6}, {"date", "yesterday"}, {"flags", json::array{"已读"}}},
       {{"msg_id", ""}, {"uuid", 6}, {"mail_box", "INBOX"}, {"subject", ""}, {"to", ""}, {"from", ""},
        {"date", "yesterday"}, {"tag", R"(["\u5df2\u8bfb"])"}, {"mail_uid_id", kAccountId}}},
  };
  for (const Case& c : cases) {
    const json::object title = title_record_of(c.header, "INBOX", kAccountId);
    EXPECT_EQ(json::serialize(title), json::serialize(c.expected)) << c.name;
  }
}

}  // namespace
