// Every mailbox operation against the real Dovecot: main path, failures,
// the wire sequence, and the server state afterwards (seen through a separate
// seeding session).
#include "serivces/mailproxy.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <map>
#include <regex>

#include "config/config.h"
#include "harness/dovecot.h"
#include "harness/run_awaitable.h"
#include "harness/scripted_server.h"
#include "harness/stderr_capture.h"
#include "serivces/account_manager.h"

namespace {

using boost::asio::awaitable;
namespace json = boost::json;
using mb::test::Dovecot;
using mb::test::ImapSeeder;
using mb::test::make_message;
using mb::test::run_awaitable;

// The leading space lets this be appended straight after a message set, so "UID FETCH 1:4" plus
// this text is the whole expected label. The wire comparisons are exact, so the field order and
// letter case here must match what the proxy sends. PEEK is the form of the fetch that leaves
// \Seen unset.
const std::string header_fetch =
    " BODY.PEEK[HEADER.FIELDS (message-id from to subject date cc bcc)]";

// Runs each test as its own user on one shared Dovecot, with two views of the mailbox: the proxy
// under test, whose commands are recorded in `wire`, and `seeder`, a separate session that
// prepares mail and checks the result. Message UIDs can be written as literals because a new
// user's folders start empty and the first message appended gets UID 1.
class MailProxyTest : public ::testing::Test {
 protected:
  // Replaces both the user and the seeding session, so a test may call it again to get an empty
  // mailbox halfway through. It leaves `wire` alone; with_proxy() clears that itself.
  void SetUp() override {
    user = dovecot.unique_user();
    seeder = std::make_unique<ImapSeeder>(dovecot.plain_port(), user, "secret");
  }

  // Logs in over TLS, makes a proxy and runs `body` with it; `wire` then
  // holds the commands the body's operations sent.
  void with_proxy(std::function<awaitable<void>(MailProxy&)> body, std::uint16_t port = 0) {
    // Blocks until the coroutine has finished, which is what makes the reference captures sound:
    // the closure is a temporary that lives to the end of this statement, and so do the locals of
    // the calling test that `body` refers to.
    run_awaitable(io, [&]() -> awaitable<void> {
      mb::imap::connection_options options;
      options.trace = [this](const std::string& label) { wire.push_back(label); };
      auto result = std::make_shared<ConnResult>(co_await boost::asio::this_coro::executor);
      loginImap(Account(-1, user, "secret", "", 0, port ? "127.0.0.1" : "localhost",
                        port ? port : dovecot.tls_port(), port == 0, false, "example.test"),
                result, options);
      auto client = co_await result->wait();
      MailProxy proxy(client);
      // Drops the labels recorded during login, so a test's expected sequence starts with its
      // first operation. It also means that a second with_proxy() call in one test starts from an
      // empty record, on a new connection with no folder selected.
      wire.clear();
      co_await body(proxy);
    }());
  }

  // The Seen flag as the server has it now.
  bool seen(const std::string& folder, std::uint32_t uid) {
    // Asks through the seeding session, so the answer is the stored state and not what the proxy
    // believes it changed.
    return seeder->flags(folder, uid).find("\\Seen") != std::string::npos;
  }

  // One server serves all the tests of this fixture; what keeps them apart is the unique user name
  // taken in SetUp().
  Dovecot& dovecot = Dovecot::shared();
  boost::asio::io_context io;
  std::string user;
  std::unique_ptr<ImapSeeder> seeder;
  std::vector<std::string> wire;
};

TEST_F(MailProxyTest, GetBoxInfoExaminesEveryFolderWithoutChildrenInListOrder) {
  // Creating "Parent/Child" gives "Parent" a child, so it becomes the one folder here that the
  // result has to leave out.
  for (const char* f : {"Sent Messages", "Deleted Messages", "&g0l6P3ux-", "Parent", "Parent/Child"})
    seeder->create(f);
  seeder->append("INBOX", {make_message("a@example.test", "one"), make_message("a@example.test", "two")});
  seeder->append("Parent/Child", {make_message("a@example.test", "three")});
  // The order the server lists in, without the folders that have children.
  std::vector<std::string> listed;
  std::string list = seeder->command("LIST \"\" \"*\"");
  // Group 1 is the attribute list and group 2 the name without its optional quotes: `* LIST
  // (\HasNoChildren) "/" "Sent Messages"` yields `\HasNoChildren` and `Sent Messages`. The quotes
  // must be optional because a server may send a simple name as a bare atom.
  std::regex line(R"re(\* LIST \(([^)]*)\) "/" "?([^"\r]*)"?\r\n)re");
  for (std::sregex_iterator it(list.begin(), list.end(), line), end; it != end; ++it)
    if ((*it)[1].str().find("\\HasChildren") == std::string::npos) listed.push_back((*it)[2]);

  json::object info;
  with_proxy([&](MailProxy& proxy) -> awaitable<void> { info = co_await proxy.getBoxInfo(); });

  std::vector<std::string> names;
  for (const auto& entry : info) names.emplace_back(entry.key());
  // Compares order as well as content. This works because a boost::json object iterates in
  // insertion order, so the keys come out in the order the proxy added the folders.
  EXPECT_EQ(names, listed);
  EXPECT_FALSE(info.contains("Parent"));
  const std::map<std::string, std::int64_t> counts = {{"INBOX", 2}, {"Sent Messages", 0},
      {"Deleted Messages", 0}, {"&g0l6P3ux-", 0}, {"Parent/Child", 1}};
  for (const auto& [name, count] : counts) {
    ASSERT_TRUE(info.contains(name)) << name;
    EXPECT_EQ(info.at(name).at("EXISTS").to_number<std::int64_t>(), count) << name;
  }
  ASSERT_FALSE(wire.empty());
  EXPECT_EQ(wire.front(), "LIST \"\" \"*\"");
  // One LIST and then one command per folder without children; a command spent on "Parent" would
  // make the count one too high.
  EXPECT_EQ(wire.size(), 1 + listed.size());
}

TEST_F(MailProxyTest, QueryMailListByUidBuildsHeaderRecordsAndLeavesMailUnread) {
  seeder->append("INBOX", {
      make_message("Alice <alice@example.test>", "=?UTF-8?B?5Lit5paH5qCH6aKY?=", "a\r\n",
                   "Tue, 15 Dec 2026 10:00:00 +0000", "Cc: carol@example.test\r\n"),
      make_message("bob@example.test", "no date here", "b\r\n", ""),
      make_message("carl@example.test", "", "c\r\n"),
  });
  // Appended on its own because the flag argument applies to the whole call. It becomes UID 4,
  // after the three messages above.
  seeder->append("INBOX", {make_message("=?UTF-8?B?5byg5LiJ?= <zhang@example.test>", "flagged")},
                 "\\Flagged");
  seeder->command("SELECT INBOX");  // takes \Recent, so our session sees plain flags
  // UID 2 is the message appended without a Date header. The two cuts below keep what lies between
  // the first pair of quotes, so `INTERNALDATE "15-Dec-2026 10:00:00 +0000"` is reduced to the
  // bare date text.
  std::string internaldate = seeder->command("UID FETCH 2 (INTERNALDATE)");
  internaldate = internaldate.substr(internaldate.find('"') + 1);
  internaldate = internaldate.substr(0, internaldate.find('"'));

  mb::test::StderrCapture log;
  json::array records;
  with_proxy([&](MailProxy& proxy) -> awaitable<void> {
    records = co_await proxy.queryMailList("INBOX", 1, 4);
  });

  // A message without Subject is kept (with an empty one): leaving it out
  // would lose it from every later window.
  ASSERT_EQ(records.size(), 4u) << json::serialize(records);
  const auto& first = records[0].as_object();
  EXPECT_EQ(first.at("subject"), "中文标题");
  EXPECT_EQ(first.at("from"), "Alice <alice@example.test>");
  EXPECT_EQ(first.at("cc"), "carol@example.test");
  EXPECT_EQ(first.at("to"), "someone@example.test");
  EXPECT_EQ(first.at("date"), "Tue, 15 Dec 2026 10:00:00 +0000");
  EXPECT_TRUE(first.contains("message-id"));
  // An address field the message lacks is left out of the record, while subject and from are kept
  // as empty strings when there is nothing to put in them. Readers of a record can therefore rely
  // on the latter two but must test for the others.
  EXPECT_FALSE(first.contains("bcc"));
  EXPECT_EQ(first.at("flags"), json::array());
  EXPECT_EQ(first.at("uuid"), 1);
  EXPECT_EQ(first.at("index"), 1);
  const auto& dateless = records[1].as_object();
  // Without a Date header the record falls back to the server's arrival date, in the server's own
  // format and not converted to the header's form.
  EXPECT_EQ(dateless.at("date"), json::value(internaldate));
  EXPECT_EQ(dateless.at("uuid"), 2);
  const auto& subjectless = records[2].as_object();
  EXPECT_EQ(subjectless.at("subject"), "");
  EXPECT_EQ(subjectless.at("from"), "carl@example.test");
  EXPECT_EQ(subjectless.at("uuid"), 3);
  const auto& flagged = records[3].as_object();
  EXPECT_EQ(flagged.at("from"), "张三 <zhang@example.test>");
  EXPECT_EQ(flagged.at("flags"), json::array({"\\Flagged"}));
  EXPECT_EQ(flagged.at("uuid"), 4);
  EXPECT_EQ(log.text().find("skipped"), std::string::npos) << log.text();
  const std::vector<std::string> expected_wire = {
      "SELECT INBOX", "UID FETCH 1:4" + header_fetch, "UID FETCH 1:4 (FLAGS)",
      "UID FETCH 1:4 (INTERNALDATE)"};
  // The INTERNALDATE command is there for the undated message alone. Windows in which every
  // message has a date, such as the one in ConcurrentOperationsNeverInterleave, end after FLAGS.
  EXPECT_EQ(wire, expected_wire);
  for (std::uint32_t uid = 1; uid <= 4; ++uid) EXPECT_FALSE(seen("INBOX", uid)) << uid;
}

TEST_F(MailProxyTest, QueryMailListBySequenceTakesUidsFromTheirOwnFetch) {
  seeder->append("INBOX", {make_message("a@example.test", "gone"), make_message("a@example.test", "two"),
                           make_message("a@example.test", "three")});
  // Expunging UID 1 pulls sequence numbers and UIDs apart: sequence 1 is now UID 2 and sequence 2
  // is UID 3. Without this step the two would be equal and a mix-up could not show.
  seeder->command("SELECT INBOX");
  seeder->command("UID STORE 1 +FLAGS.SILENT (\\Deleted)");
  seeder->command("EXPUNGE");
  json::array records;
  with_proxy([&](MailProxy& proxy) -> awaitable<void> {
    // This overload takes the window's bounds as strings, and the final false makes them sequence
    // numbers instead of UIDs.
    records = co_await proxy.queryMailList("INBOX", "1", "2", false);
  });
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].at("subject"), "two");
  EXPECT_EQ(records[0].at("uuid"), 2);
  // `index` is the sequence number and `uuid` the UID, so the first record holds 1 and 2 for them.
  EXPECT_EQ(records[0].at("index"), 1);
  EXPECT_EQ(records[1].at("uuid"), 3);
  EXPECT_EQ(records[1].at("index"), 2);
  const std::vector<std::string> expected_wire = {"SELECT INBOX", "FETCH 1:2" + header_fetch,
                                                  "FETCH 1:2 (FLAGS)", "FETCH 1:2 (UID)"};
  // A window by sequence number needs the third fetch to learn the UIDs; a window by UID already
  // has them and does without it.
  EXPECT_EQ(wire, expected_wire);
}

// Sequence numbers past the folder's end are refused by Dovecot ("Invalid
// messageset"); a window by sequence number is read as "up to the end".
TEST_F(MailProxyTest, QueryMailListBySequenceStopsAtTheFolderEnd) {
  seeder->append("INBOX", {make_message("a@example.test", "one"), make_message("a@example.test", "two"),
                           make_message("a@example.test", "three")});
  // The folder holds three messages. The window 2 to 52 is cut to 2:3, the window 4 to 54 starts
  // past the end and sends nothing after SELECT, and 1 to 1 stays as it is. Each case logs in
  // anew, so each sequence starts with SELECT and not NOOP.
  const struct {
    std::uint64_t start, end;
    std::vector<std::string> subjects;
    std::vector<std::string> wire;
  } cases[] = {
      {2, 52, {"two", "three"}, {"SELECT INBOX", "FETCH 2:3" + header_fetch, "FETCH 2:3 (FLAGS)", "FETCH 2:3 (UID)"}},
      {4, 54, {}, {"SELECT INBOX"}},
      {1, 1, {"one"}, {"SELECT INBOX", "FETCH 1:1" + header_fetch, "FETCH 1:1 (FLAGS)", "FETCH 1:1 (UID)"}},
  };
  for (const auto& c : cases) {
    wire.clear();
    json::array records;
    with_proxy([&](MailProxy& proxy) -> awaitable<void> {
      records = co_await proxy.queryMailList("INBOX", c.start, c.end, false);
    });
    std::vector<std::string> subjects;
    for (const auto& r : records) subjects.emplace_back(r.at("subject").as_string());
    EXPECT_EQ(subjects, c.subjects) << c.start;
    EXPECT_EQ(wire, c.wire) << c.start;
  }
}

TEST_F(MailProxyTest, QueryMailListKeepsMessagesWithoutHeadersAndDates) {
  // Two ways to have no usable date: the first message begins with the empty line that ends a
  // header, so it has no fields at all, and the second has a Date field with nothing in it. Both
  // have to end up with the arrival date.
  seeder->append("INBOX", {"\r\nonly a body\r\n", make_message("a@example.test", "empty date", "b\r\n", "", "Date: \r\n")});
  seeder->command("SELECT INBOX");
  json::array records;
  with_proxy([&](MailProxy& proxy) -> awaitable<void> {
    records = co_await proxy.queryMailList("INBOX", 1, 2);
  });
  ASSERT_EQ(records.size(), 2u) << json::serialize(records);
  for (const auto& r : records) {
    const std::string date(r.at("date").as_string());
    // The UID is a JSON integer, so serializing it gives plain digits for the command. Searching
    // for the date with its quotes makes the whole value match, where a bare search would also
    // accept a fragment or an empty string.
    EXPECT_NE(seeder->command("UID FETCH " + json::serialize(r.at("uuid")) + " (INTERNALDATE)").find("\"" + date + "\""),
              std::string::npos)
        << date;
  }
  EXPECT_EQ(records[0].at("from"), "");
  EXPECT_EQ(records[0].at("subject"), "");
  EXPECT_FALSE(records[0].as_object().contains("to"));
  EXPECT_EQ(records[1].at("subject"), "empty date");
}

// Mail saved and imported again may begin with blank lines before its header,
// which the server takes for the end of an empty header: the fields are read
// past them. Of fields repeated in a header the last counts.
TEST_F(MailProxyTest, QueryMailListReadsHeadersPastLeadingBlankLinesAndTakesTheLastOfRepeatedFields) {
  const std::string date = "Date: Tue, 15 Dec 2026 10:00:00 +0000\r\n";
  // The four messages cover an empty line followed by a line holding one space, a line with one
  // space alone, a normal header with From, Subject and To given twice, and a message that really
  // has no header. The last must stay empty even though its start is read again.
  seeder->append("INBOX", {
      "\r\n \r\nFrom: Ann <ann@example.test>\r\nSubject: imported again\r\nTo: b@example.test\r\n" + date +
          "\r\nbody\r\n",
      " \r\nFrom: c@example.test\r\nSubject: =?UTF-8?B?5Lit5paH?=\r\n" + date + "\r\nbody\r\n",
      "From: first@example.test\r\nSubject: first\r\nTo: one@example.test\r\n" + date +
          "From: last@example.test\r\nSubject: last\r\nTo: two@example.test\r\n\r\nbody\r\n",
      "\r\nonly a body\r\n",
  });
  json::array records;
  with_proxy([&](MailProxy& proxy) -> awaitable<void> {
    records = co_await proxy.queryMailList("INBOX", 1, 4);
  });
  ASSERT_EQ(records.size(), 4u) << json::serialize(records);
  // Found only by reading past the blank lines; taken at its word, the server's empty header would
  // give an empty subject here.
  EXPECT_EQ(records[0].at("subject"), "imported again");
  EXPECT_EQ(records[0].at("from"), "Ann <ann@example.test>");
  EXPECT_EQ(records[0].at("to"), "b@example.test");
  EXPECT_EQ(records[0].at("date"), "Tue, 15 Dec 2026 10:00:00 +0000");
  EXPECT_EQ(records[1].at("subject"), "中文");
  EXPECT_EQ(records[1].at("from"), "c@example.test");
  EXPECT_EQ(records[2].at("subject"), "last");
  EXPECT_EQ(records[2].at("from"), "last@example.test");
  EXPECT_EQ(records[2].at("to"), "two@example.test");
  // Behind the leading blank line there is body text and no field, so the second reading must not
  // turn it into a subject or a sender.
  EXPECT_EQ(records[3].at("subject"), "");
  EXPECT_EQ(records[3].at("from"), "");
  for (std::uint32_t uid = 1; uid <= 4; ++uid) EXPECT_FALSE(seen("INBOX", uid)) << uid;
  // Joined into one string so that a failed count below shows which commands were sent.
  std::string sent;
  for (const auto& command : wire) sent += command + "\n";
  // One more command, for the messages whose header the server found empty.
  EXPECT_EQ(std::count_if(wire.begin(), wire.end(),
                          [](const std::string& c) { return c.find("BODY.PEEK[]<0.65536>") != std::string::npos; }),
            1)
      << sent;
}

TEST_F(MailProxyTest, QueryMailListPastTheLastUidSendsNothingMore) {
  seeder->append("INBOX", {make_message("a@example.test", "one")});
  // Starts non-empty, so that the check for an empty result can fail if the operation never
  // assigns one.
  json::array records{1};
  with_proxy([&](MailProxy& proxy) -> awaitable<void> {
    records = co_await proxy.queryMailList("INBOX", 101, 151);
  });
  EXPECT_TRUE(records.empty());
  // A UID window cannot be judged from the message count, as a sequence window can, so the header
  // fetch does go out. Its empty answer then ends the operation before FLAGS or dates are asked
  // for.
  const std::vector<std::string> expected_wire = {"SELECT INBOX", "UID FETCH 101:151" + header_fetch};
  EXPECT_EQ(wire, expected_wire);
}

TEST_F(MailProxyTest, QueryMailDetailHandsTheWholeMessageWithoutReadingIt) {
  const std::string message = make_message("a@example.test", "whole", "line one\r\nline two\r\n");
  seeder->append("INBOX", {message});
  // `missing` starts with a member for the same reason as above: it must be seen to be replaced by
  // an empty object.
  json::object detail, missing{{"x", 1}};
  with_proxy([&](MailProxy& proxy) -> awaitable<void> {
    detail = co_await proxy.queryMailDetail("INBOX", 1);
    missing = co_await proxy.queryMailDetail("INBOX", 99);
  });
  ASSERT_EQ(detail.size(), 1u);
  // The outer key is the message's sequence number as text and the UID sits inside. Both are 1
  // here; AMessageAnsweredWithANilBodyIsGoneNotEmpty has UID 5 under the key "2".
  EXPECT_EQ(detail.at("1").at("UID"), 1);
  // Compares the full text, line endings included, so any change to the message on its way through
  // would show.
  EXPECT_EQ(detail.at("1").at("RFC822"), json::value(message));
  EXPECT_TRUE(missing.empty());
  EXPECT_FALSE(seen("INBOX", 1));
}

// Several UIDs in one command: each message under its UID, none for a UID
// the folder lacks, nothing marked read.
TEST_F(MailProxyTest, QueryMailDetailsFetchesSeveralUidsInOneCommand) {
  const std::vector<std::string> messages = {make_message("a@example.test", "one"),
                                             make_message("b@example.test", "two"),
                                             make_message("c@example.test", "three")};
  seeder->append("INBOX", messages);
  std::map<std::uint64_t, std::string> bodies;
  // Out of order and with a UID the folder does not have. The command repeats the caller's order
  // unchanged, while the result is a map and so comes back sorted by UID, with no entry for 99.
  const std::vector<std::uint64_t> uids = {3, 99, 1};
  with_proxy([&](MailProxy& proxy) -> awaitable<void> { bodies = co_await proxy.queryMailDetails("INBOX", uids); });
  const std::map<std::uint64_t, std::string> expected = {{1, messages[0]}, {3, messages[2]}};
  EXPECT_EQ(bodies, expected);
  EXPECT_EQ(wire.back(), "UID FETCH 3,99,1 (UID BODY.PEEK[])");
  EXPECT_FALSE(seen("INBOX", 1));
  EXPECT_FALSE(seen("INBOX", 3));
}

TEST_F(MailProxyTest, ReadAndUnreadChangeTheSeenFlagOnTheServer) {
  seeder->append("INBOX", {make_message("a@example.test", "one")});
  with_proxy([&](MailProxy& proxy) -> awaitable<void> {
    co_await proxy.readMail("INBOX", 1);
    // The next operation starts only after the unawaited STORE was answered.
    co_await proxy.queryMailDetail("INBOX", 99);
  });
  EXPECT_TRUE(seen("INBOX", 1));
  // Entry 0 is the SELECT that opens the folder on this new connection.
  EXPECT_EQ(wire[1], "UID STORE 1 +FLAGS.SILENT (\\Seen)");
  with_proxy([&](MailProxy& proxy) -> awaitable<void> {
    co_await proxy.unreadMail("INBOX", 1);
    // Needed here as well: it puts off the end of the session until the flag change has been
    // answered, so that the check below does not run ahead of it.
    co_await proxy.queryMailDetail("INBOX", 99);
  });
  EXPECT_FALSE(seen("INBOX", 1));
}

// Dovecot lists UIDPLUS: only the message's own UID is expunged, and a
// message another client marked deleted stays.
TEST_F(MailProxyTest, DeleteMessageExpungesOnlyItsOwnMessage) {
  seeder->append("INBOX", {make_message("a@example.test", "one"), make_message("a@example.test", "two"),
                           make_message("a@example.test", "three")});
  seeder->command("SELECT INBOX");
  // Stands in for another client that has marked UID 3 but not yet expunged it. A plain EXPUNGE
  // would remove that message together with UID 1.
  seeder->command("UID STORE 3 +FLAGS.SILENT (\\Deleted)");
  mb::test::StderrCapture log;
  with_proxy([&](MailProxy& proxy) -> awaitable<void> { co_await proxy.deleteMessage("INBOX", 1); });
  EXPECT_EQ(seeder->uids("INBOX"), (std::vector<std::uint32_t>{2, 3}));
  // Checks that UID 3 not only survived but still carries the other client's mark; clearing the
  // mark to protect the message would be wrong too.
  EXPECT_NE(seeder->flags("INBOX", 3).find("\\Deleted"), std::string::npos);
  EXPECT_NE(log.text().find("移动到已删除"), std::string::npos);
  const std::vector<std::string> expected_wire = {"SELECT INBOX", "UID STORE 1 +FLAGS.SILENT (\\Deleted)",
                                                  "UID EXPUNGE 1"};
  EXPECT_EQ(wire, expected_wire);
}

TEST_F(MailProxyTest, MovesCopyThenDelete) {
  seeder->create("Archive");
  seeder->create("Deleted Messages");
  seeder->append("INBOX", {make_message("a@example.test", "one"), make_message("a@example.test", "two"),
                           make_message("a@example.test", "three")});
  // The two moves report a failed copy differently: moveToTrash returns "ok" or the failure's
  // text, while moveToOther throws. Callers of the first must look at the returned string.
  std::string trash_ok, trash_missing, other_missing;
  with_proxy([&](MailProxy& proxy) -> awaitable<void> {
    co_await proxy.moveToOther("INBOX", "Archive", 1);
    trash_ok = co_await proxy.moveToTrash("INBOX", "Deleted Messages", 2);
    trash_missing = co_await proxy.moveToTrash("INBOX", "Nope", 3);
    try {
      co_await proxy.moveToOther("INBOX", "Nope", 3);
    } catch (const mb::imap::command_error& e) {
      other_missing = e.what();
    }
  });
  EXPECT_EQ(trash_ok, "ok");
  EXPECT_NE(trash_missing.find("Mailbox doesn't exist: Nope"), std::string::npos) << trash_missing;
  EXPECT_NE(other_missing.find("Mailbox doesn't exist: Nope"), std::string::npos) << other_missing;
  // UID 3 outlives both failed moves because the copy comes first and the delete steps follow only
  // when it has succeeded. In the opposite order a missing target would lose the message.
  EXPECT_EQ(seeder->uids("INBOX"), std::vector<std::uint32_t>{3});
  EXPECT_EQ(seeder->uids("Archive").size(), 1u);
  EXPECT_EQ(seeder->uids("Deleted Messages").size(), 1u);
  // INBOX stays selected from the first move on: the later ones start with
  // NOOP, and none selects it again after its COPY.
  const std::vector<std::string> expected_wire = {
      "SELECT INBOX", "UID COPY 1 Archive", "UID STORE 1 +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE 1",
      "NOOP", "UID COPY 2 \"Deleted Messages\"", "UID STORE 2 +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE 2",
      "NOOP", "UID COPY 3 Nope",
      "NOOP", "UID COPY 3 Nope"};
  EXPECT_EQ(wire, expected_wire);
}

// Once a folder is selected read-write, an operation on it starts with NOOP
// instead of SELECT; anything that changes the selection (EXAMINE of the
// folder list, a SELECT that fails) makes the next operation select again.
TEST_F(MailProxyTest, OperationsOnTheSelectedFolderSkipTheirSelect) {
  seeder->create("Other");
  seeder->append("INBOX", {make_message("a@example.test", "one"), make_message("a@example.test", "two")});
  json::array first, second;
  json::object detail;
  with_proxy([&](MailProxy& proxy) -> awaitable<void> {
    first = co_await proxy.queryMailList("INBOX", 1, 1);
    detail = co_await proxy.queryMailDetail("INBOX", 2);
    co_await proxy.readMail("INBOX", 1);
    co_await proxy.getBoxInfo();
    // By sequence number, so the 51 is cut to the folder's two messages and the wire shows 1:2. It
    // follows getBoxInfo(), whose EXAMINE commands replaced the selection, hence a SELECT in front
    // of it.
    second = co_await proxy.queryMailList("INBOX", 1, 51, false);
    try {
      // A failed SELECT leaves no folder selected in IMAP. The unreadMail() that follows must
      // therefore select INBOX again; a NOOP and a STORE would have no folder to act on.
      co_await proxy.queryMailDetail("Nope", 1);
    } catch (const mb::imap::command_error&) {
    }
    co_await proxy.unreadMail("INBOX", 2);
    co_await proxy.deleteMessage("INBOX", 2);
  });
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].at("subject"), "one");
  ASSERT_EQ(detail.size(), 1u);
  EXPECT_EQ(detail.at("2").at("UID"), 2);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1].at("uuid"), 2);
  EXPECT_TRUE(seen("INBOX", 1));
  EXPECT_EQ(seeder->uids("INBOX"), std::vector<std::uint32_t>{1});
  const std::vector<std::string> expected_wire = {
      "SELECT INBOX", "UID FETCH 1:1" + header_fetch, "UID FETCH 1:1 (FLAGS)",
      "NOOP", "UID FETCH 2 (UID BODY.PEEK[])",
      "NOOP", "UID STORE 1 +FLAGS.SILENT (\\Seen)",
      "LIST \"\" \"*\"",
      "SELECT INBOX", "FETCH 1:2" + header_fetch, "FETCH 1:2 (FLAGS)", "FETCH 1:2 (UID)",
      "SELECT Nope",
      "SELECT INBOX", "UID STORE 2 -FLAGS.SILENT (\\Seen)",
      "NOOP", "UID STORE 2 +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE 2"};
  // The folder list examines INBOX and Other in the server's order.
  const auto examines = std::count_if(wire.begin(), wire.end(), [](const std::string& c) { return c.rfind("EXAMINE ", 0) == 0; });
  // Counted apart and then removed from `wire`, because the server decides whether INBOX or Other
  // is listed first and the comparison below needs a fixed order.
  EXPECT_EQ(examines, 2);
  std::erase_if(wire, [](const std::string& c) { return c.rfind("EXAMINE ", 0) == 0; });
  EXPECT_EQ(wire, expected_wire);
}

// Mail that reaches the selected folder from another session between two
// operations is in view for the second, as it was when every operation
// selected: by UID, and by sequence number up to the folder's new end; mail
// removed elsewhere is gone from the sequence numbers.
TEST_F(MailProxyTest, MailArrivingBetweenOperationsIsSeenWithoutSelectingAgain) {
  seeder->append("INBOX", {make_message("a@example.test", "one")});
  json::array by_uid, by_sequence, after_expunge;
  with_proxy([&](MailProxy& proxy) -> awaitable<void> {
    // Selects INBOX with one message in it. The seeder's changes below each run to completion
    // between two operations, so it is the NOOP opening the next one that lets the server report
    // them.
    EXPECT_EQ((co_await proxy.queryMailList("INBOX", 1, 51)).size(), 1u);
    seeder->append("INBOX", {make_message("a@example.test", "two")});
    by_uid = co_await proxy.queryMailList("INBOX", 2, 52);
    seeder->append("INBOX", {make_message("a@example.test", "three")});
    // Needs the new message count: with the count of 1 known from the SELECT, a window starting at
    // 3 would lie past the end and return nothing.
    by_sequence = co_await proxy.queryMailList("INBOX", 3, 53, false);
    seeder->command("SELECT INBOX");
    seeder->command("UID STORE 1 +FLAGS.SILENT (\\Deleted)");
    seeder->command("EXPUNGE");
    after_expunge = co_await proxy.queryMailList("INBOX", 1, 51, false);
  });
  ASSERT_EQ(by_uid.size(), 1u);
  EXPECT_EQ(by_uid[0].at("subject"), "two");
  ASSERT_EQ(by_sequence.size(), 1u);
  EXPECT_EQ(by_sequence[0].at("subject"), "three");
  ASSERT_EQ(after_expunge.size(), 2u);
  EXPECT_EQ(after_expunge[0].at("uuid"), 2);
  EXPECT_EQ(after_expunge[0].at("index"), 1);
  EXPECT_EQ(after_expunge[1].at("uuid"), 3);
  // Four operations on one folder: the first selects and the other three each start with NOOP.
  EXPECT_EQ(std::count(wire.begin(), wire.end(), "SELECT INBOX"), 1);
  EXPECT_EQ(std::count(wire.begin(), wire.end(), "NOOP"), 3);
}

TEST_F(MailProxyTest, MissingFoldersFailWithTheServersText) {
  struct Case {
    const char* name;
    std::function<awaitable<void>(MailProxy&)> op;
  };
  // moveToTrash is not in this table because it returns its failure as text and throws nothing;
  // MovesCopyThenDelete covers it. The moveToOther row names the missing folder as the source, so
  // it fails on SELECT and not on COPY.
  const Case cases[] = {
      {"queryMailList", [](MailProxy& p) -> awaitable<void> { co_await p.queryMailList("Nope", 1, 5); }},
      {"queryMailDetail", [](MailProxy& p) -> awaitable<void> { co_await p.queryMailDetail("Nope", 1); }},
      {"readMail", [](MailProxy& p) -> awaitable<void> { co_await p.readMail("Nope", 1); }},
      {"unreadMail", [](MailProxy& p) -> awaitable<void> { co_await p.unreadMail("Nope", 1); }},
      {"deleteMessage", [](MailProxy& p) -> awaitable<void> { co_await p.deleteMessage("Nope", 1); }},
      {"moveToOther", [](MailProxy& p) -> awaitable<void> { co_await p.moveToOther("Nope", "INBOX", 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string failure;
    with_proxy([&](MailProxy& proxy) -> awaitable<void> {
      try {
        co_await c.op(proxy);
      } catch (const mb::imap::command_error& e) {
        failure = e.what();
      }
    });
    EXPECT_NE(failure.find("Mailbox doesn't exist: Nope"), std::string::npos) << failure;
    // The failed SELECT has to be the last command. Any STORE or FETCH sent after it would mean
    // that an operation went on without its folder.
    EXPECT_EQ(wire, std::vector<std::string>{"SELECT Nope"});
  }
}

TEST_F(MailProxyTest, FolderNamesWithLineBreaksAreRefusedUnsent) {
  // The third name needs its explicit length: built from the literal alone, the string would stop
  // at the NUL and become the harmless "a".
  for (std::string bad : {std::string("INBOX\r\nA1 DELETE INBOX"), std::string("a\nb"),
                          std::string("a\0b", 3)}) {
    std::string outcome;
    bool refused = false;
    with_proxy([&](MailProxy& proxy) -> awaitable<void> {
      try {
        co_await proxy.queryMailList(bad, 1, 2);
      } catch (const std::invalid_argument&) {
        refused = true;
      }
      // The bad name is the target here, so INBOX is selected first and the refusal comes at the
      // COPY. It reaches the caller as returned text, like a refusal by the server.
      outcome = co_await proxy.moveToTrash("INBOX", bad, 1);
    });
    EXPECT_TRUE(refused);
    EXPECT_NE(outcome.find("CR, LF or NUL"), std::string::npos) << outcome;
    // The lone SELECT comes from moveToTrash, which shows that queryMailList sent nothing at all
    // for the bad name.
    EXPECT_EQ(wire, std::vector<std::string>{"SELECT INBOX"});
  }
}

TEST_F(MailProxyTest, AddToDraftsFindsTheDraftsFolder) {
  const std::string rendered =
      "From: me@example.test\r\nSubject: draft\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed;\r\n boundary=\"=-abc\"\r\n\r\n"
      "--=-abc\r\nContent-Type: text/plain\r\n\r\nhi\r\n--=-abc--\r\n";
  // The same message with the folded Content-Type header joined into one line. Only the line break
  // goes and the space after it stays, so this text is two bytes shorter than `rendered`.
  const std::string stored =
      "From: me@example.test\r\nSubject: draft\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"=-abc\"\r\n\r\n"
      "--=-abc\r\nContent-Type: text/plain\r\n\r\nhi\r\n--=-abc--\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> folders;
    std::string lands_in;  // empty: the operation fails
  };
  // The first row creates both folders to show that "Drafts" wins when there is a choice; the
  // third creates neither, so both attempts fail.
  const Case cases[] = {
      {"Drafts first", {"Drafts", "&g0l6P3ux-"}, "Drafts"},
      {"the Chinese drafts folder otherwise", {"&g0l6P3ux-"}, "&g0l6P3ux-"},
      {"neither", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh mailbox per case
    for (const auto& f : c.folders) seeder->create(f);
    std::string failure;
    with_proxy([&](MailProxy& proxy) -> awaitable<void> {
      try {
        co_await proxy.addToDrafts(rendered);
      } catch (const mb::imap::command_error& e) {
        failure = e.what();
      }
    });
    if (c.lands_in.empty()) {
      EXPECT_NE(failure.find("Mailbox doesn't exist"), std::string::npos) << failure;
      // Shows the order of the attempts, and that no APPEND follows when neither folder can be
      // selected.
      EXPECT_EQ(wire, (std::vector<std::string>{"SELECT Drafts", "SELECT &g0l6P3ux-"}));
      continue;
    }
    EXPECT_EQ(failure, "");
    // EXAMINE opens the folder read-only, so looking at the draft does not alter it.
    seeder->command("EXAMINE " + c.lands_in);
    std::string answer = seeder->command("UID FETCH 1 BODY.PEEK[]");
    EXPECT_NE(answer.find(stored), std::string::npos) << answer;
    // The announced size must be that of the unfolded text actually sent. Taken from `rendered` it
    // would be two bytes too many, and the server would wait for bytes that never come.
    EXPECT_EQ(wire.back(), "APPEND " + c.lands_in + " () {" + std::to_string(stored.size()) + "}");
  }
}

TEST_F(MailProxyTest, ConcurrentOperationsNeverInterleave) {
  seeder->create("Other");
  seeder->append("INBOX", {make_message("a@example.test", "one"), make_message("a@example.test", "two")});
  seeder->append("Other", {make_message("a@example.test", "elsewhere")});
  int finished = 0;
  json::array headers;
  with_proxy([&](MailProxy& proxy) -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Runs once for each spawned operation. An exception is handed to this handler and not thrown
    // into the test, so it has to be checked here.
    auto done = [&](std::exception_ptr e) {
      EXPECT_FALSE(e);
      ++finished;
    };
    boost::asio::co_spawn(ex, [&]() -> awaitable<void> {
      headers = co_await proxy.queryMailList("INBOX", 1, 2);
    }, done);
    boost::asio::co_spawn(ex, proxy.readMail("Other", 1), done);
    boost::asio::co_spawn(ex, [&]() -> awaitable<void> {
      co_await proxy.queryMailDetail("INBOX", 2);
    }, done);
    // Keeps this coroutine, and with it the proxy and the captured locals, alive until all three
    // operations are done. Returning earlier would destroy the proxy under operations still
    // running.
    EXPECT_TRUE(co_await mb::test::eventually([&] { return finished == 3; }));
  });
  // The operations run whole and in the order they were spawned. Were they mixed, the STORE could
  // be sent while INBOX is selected and mark its UID 1 instead of the one in Other; both folders
  // have a UID 1, which is what the two seen() checks at the end tell apart.
  const std::vector<std::string> expected_wire = {
      "SELECT INBOX", "UID FETCH 1:2" + header_fetch, "UID FETCH 1:2 (FLAGS)",
      "SELECT Other", "UID STORE 1 +FLAGS.SILENT (\\Seen)",
      "SELECT INBOX", "UID FETCH 2 (UID BODY.PEEK[])"};
  EXPECT_EQ(wire, expected_wire);
  EXPECT_EQ(headers.size(), 2u);
  EXPECT_TRUE(seen("Other", 1));
  EXPECT_FALSE(seen("INBOX", 1));
}

TEST_F(MailProxyTest, AMessageOverTheClientsBoundsIsTooLarge) {
  // The body alone is 4002 bytes, which is over both small bounds below, 1000 and 1500.
  seeder->append("INBOX", {make_message("a@example.test", "big", std::string(4000, 'x') + "\r\n")});
  struct Case {
    const char* name;
    std::size_t max_literal;
    std::size_t max_command_bytes;
    std::string failure;
    bool connection_kept;  // only the FETCH failed: asking again fails the same way
  };
  // Each row makes one bound small and leaves the other at 1 << 20, that is 1048576 bytes, so that
  // just one of them can be exceeded.
  const Case cases[] = {
      {"over the literal bound", 1000, 1 << 20, "holds a literal over the limit of 1000 bytes", true},
      {"over the answer's budget", 1 << 20, 1500, "over its budget of 1500 bytes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string too_large, again;
    bool again_too_large = false;
    run_awaitable(io, [&]() -> awaitable<void> {
      mb::imap::connection_options options;
      options.parser_limits.max_literal = c.max_literal;
      options.max_command_bytes = c.max_command_bytes;
      auto result = std::make_shared<ConnResult>(co_await boost::asio::this_coro::executor);
      loginImap(Account(-1, user, "secret", "", 0, "localhost", dovecot.tls_port(), true, false, "example.test"),
                result, options);
      MailProxy proxy(co_await result->wait());
      try {
        co_await proxy.queryMailDetail("INBOX", 1);
      } catch (const MessageTooLarge& e) {
        too_large = e.what();
      }
      // The second request tells the two outcomes apart. After the literal bound the connection
      // still works and the same request fails as MessageTooLarge again; after the budget the
      // connection is gone, so the failure has another type but must still give the original
      // reason.
      try {
        co_await proxy.queryMailDetail("INBOX", 1);
      } catch (const MessageTooLarge& e) {
        again = e.what();
        again_too_large = true;
      } catch (const std::exception& e) {
        again = e.what();
      }
    }());
    EXPECT_NE(too_large.find(c.failure), std::string::npos) << too_large;
    EXPECT_EQ(again_too_large, c.connection_kept) << again;
    EXPECT_EQ(again, too_large) << "a lost connection fails with the same reason";
  }
}

TEST(MailProxy, NeedsAConnectedClient) {
  EXPECT_THROW(MailProxy(nullptr), std::invalid_argument);
  // The pointer to the client is valid in this case, but the client was built with a null third
  // argument, so checking the outer pointer would not be enough.
  EXPECT_THROW(MailProxy(std::make_shared<IMAP4Client>("u", "p", nullptr)), std::invalid_argument);
}

// Faults the real server will not produce: an EXAMINE refused for one
// folder, a connection lost in the middle of an operation.
TEST(MailProxyScripted, ExamineFailureLeavesOneFolderOutAndALossFailsTheOperation) {
  using S = mb::test::ScriptedServer;
  // The scripted peers speak no TLS.
  config::set_allow_plain_login(true);
  // The setting is global to the process. A destructor puts it back even when a failed ASSERT
  // returns early or an exception leaves the test, so later tests do not inherit it.
  struct Reset {
    ~Reset() { config::set_allow_plain_login(false); }
  } reset;
  // The greeting, the login command and its tagged answer. The greeting carries a capability list,
  // and the script leaves no step for a separate CAPABILITY command.
  const std::vector<S::Step> login = {S::send("* OK [CAPABILITY IMAP4rev1] hi\r\n"), S::expect(),
                                      S::send("{tag} OK in\r\n")};
  auto script = [&](std::vector<S::Step> rest) {
    auto all = login;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  // Three folders are listed, and the EXAMINE of the middle one is refused. B is placed between
  // two good folders so that C's count of 5 proves the loop carried on after the refusal and kept
  // answers matched to names.
  S listing(script({S::expect(),
                    S::send("* LIST (\\HasNoChildren) \"/\" A\r\n* LIST (\\HasNoChildren) \"/\" B\r\n"
                            "* LIST (\\HasNoChildren) \"/\" C\r\n{tag} OK listed\r\n"),
                    S::expect(), S::send("* 3 EXISTS\r\n{tag} OK [READ-ONLY] done\r\n"),
                    S::expect(), S::send("{tag} NO cannot open B\r\n"),
                    S::expect(), S::send("* 5 EXISTS\r\n{tag} OK [READ-ONLY] done\r\n"), S::hang()}));
  // Announces a literal of 30 bytes, sends the 5 bytes of "From:" and closes, so the connection
  // breaks inside a literal and not between two answers.
  S dropping(script({S::expect(), S::send("* 1 EXISTS\r\n{tag} OK [READ-WRITE] selected\r\n"),
                     S::expect(), S::send("* 1 FETCH (UID 1 BODY[HEADER.FIELDS (FROM)] {30}\r\nFrom:"),
                     S::close()}));
  json::object info;
  std::string lost;
  auto run_on = [](std::uint16_t port, std::function<awaitable<void>(MailProxy&)> body) {
    run_awaitable([&]() -> awaitable<void> {
      auto result = std::make_shared<ConnResult>(co_await boost::asio::this_coro::executor);
      loginImap(Account(-1, "u@example.test", "pw", "", 0, "127.0.0.1", port, false, false, "x"), result);
      MailProxy proxy(co_await result->wait());
      co_await body(proxy);
    }());
  };
  mb::test::StderrCapture log;
  run_on(listing.port(), [&](MailProxy& p) -> awaitable<void> { info = co_await p.getBoxInfo(); });
  run_on(dropping.port(), [&](MailProxy& p) -> awaitable<void> {
    try {
      co_await p.queryMailList("INBOX", 1, 1);
    } catch (const mb::imap::command_error& e) {
      lost = e.what();
    }
  });
  std::vector<std::string> names;
  for (const auto& entry : info) names.emplace_back(entry.key());
  EXPECT_EQ(names, (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(info.at("C").at("EXISTS"), 5);
  EXPECT_NE(log.text().find("examine B failed: cannot open B"), std::string::npos) << log.text();
  // The loss has to reach the caller as an error; the part of the message already received must
  // not be returned as a shorter list.
  EXPECT_EQ(lost, "connection closed by peer");
}

// RFC 3501 lets a server tell of expunged messages at the end of a UID
// FETCH, which renumbers every later message before the window's next
// command; Dovecot does so for a change made elsewhere in between. The
// window's answers still belong together by UID.
TEST(MailProxyScripted, AnExpungeToldDuringAWindowDoesNotMixItsMessagesUp) {
  using S = mb::test::ScriptedServer;
  config::set_allow_plain_login(true);
  struct Reset {
    ~Reset() { config::set_allow_plain_login(false); }
  } reset;
  // Builds one FETCH answer whose literal size is computed from the text, so the subject can vary
  // without the announced length going wrong.
  auto header = [](int seq, int uid, const std::string& subject) {
    const std::string text = "Subject: " + subject + "\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\n\r\n";
    return "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) +
           " BODY[HEADER.FIELDS (MESSAGE-ID FROM TO SUBJECT DATE CC BCC)] {" + std::to_string(text.size()) +
           "}\r\n" + text + ")\r\n";
  };
  // The EXPUNGE of message 1 arrives with the headers, so UID 2 moves from sequence 2 to 1 and UID
  // 3 from 3 to 2 before FLAGS is asked. Joined by sequence number, the FLAGS answer for 2 would
  // put UID 3's empty flags on "two", and "three" would find no answer under 3.
  S server({S::send("* OK [CAPABILITY IMAP4rev1] hi\r\n"), S::expect(), S::send("{tag} OK in\r\n"),
            S::expect(), S::send("* 3 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n{tag} OK [READ-WRITE] selected\r\n"),
            S::expect(), S::send(header(2, 2, "two") + header(3, 3, "three") + "* 1 EXPUNGE\r\n{tag} OK fetched\r\n"),
            S::expect(), S::send("* 1 FETCH (UID 2 FLAGS (\\Seen))\r\n* 2 FETCH (UID 3 FLAGS ())\r\n{tag} OK fetched\r\n"),
            S::hang()});
  json::array records;
  run_awaitable([&]() -> awaitable<void> {
    auto result = std::make_shared<ConnResult>(co_await boost::asio::this_coro::executor);
    loginImap(Account(-1, "u@example.test", "pw", "", 0, "127.0.0.1", server.port(), false, false, "x"), result);
    MailProxy proxy(co_await result->wait());
    records = co_await proxy.queryMailList("INBOX", 2, 3);
    // The script ends by holding the connection open, so the test closes it from this side.
    proxy.client->connection()->abort("test over");
  }());
  ASSERT_EQ(records.size(), 2u) << json::serialize(records);
  EXPECT_EQ(records[0].at("uuid"), 2);
  EXPECT_EQ(records[0].at("subject"), "two");
  EXPECT_EQ(json::serialize(records[0].at("flags")), R"(["\\Seen"])");
  EXPECT_EQ(records[1].at("uuid"), 3);
  EXPECT_EQ(records[1].at("subject"), "three");
  EXPECT_EQ(json::serialize(records[1].at("flags")), "[]");
  // Commands 0 and 1 are the login and the SELECT. Index 2 being the FETCH shows that no NOOP or
  // repeated command comes between the SELECT and the window.
  EXPECT_EQ(server.commands().at(2), "UID FETCH 2:3 BODY.PEEK[HEADER.FIELDS (message-id from to subject date cc bcc)]")
      << "the window asked right after its SELECT is not asked again";
  EXPECT_EQ(server.commands().at(3), "UID FETCH 2:3 (FLAGS)");
}

TEST(MailProxyScripted, AMessageAnsweredWithANilBodyIsGoneNotEmpty) {
  using S = mb::test::ScriptedServer;
  config::set_allow_plain_login(true);
  struct Reset {
    ~Reset() { config::set_allow_plain_login(false); }
  } reset;
  const std::string message = "Subject: kept\r\n\r\nbody\r\n";
  // The first body is answered with NIL, the second with a real literal. The bare OK in between
  // answers the NOOP with which the second operation starts on the folder that is already
  // selected.
  S server({S::send("* OK [CAPABILITY IMAP4rev1] hi\r\n"), S::expect(), S::send("{tag} OK in\r\n"),
            S::expect(), S::send("* 2 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n{tag} OK [READ-WRITE] selected\r\n"),
            S::expect(), S::send("* 1 FETCH (UID 4 BODY[] NIL)\r\n{tag} OK fetched\r\n"),
            S::expect(), S::send("{tag} OK noop\r\n"),
            S::expect(), S::send("* 2 FETCH (UID 5 BODY[] {" + std::to_string(message.size()) + "}\r\n" + message +
                                 ")\r\n{tag} OK fetched\r\n"),
            S::hang()});
  json::object gone, kept;
  run_awaitable([&]() -> awaitable<void> {
    auto result = std::make_shared<ConnResult>(co_await boost::asio::this_coro::executor);
    loginImap(Account(-1, "u@example.test", "pw", "", 0, "127.0.0.1", server.port(), false, false, "x"), result);
    MailProxy proxy(co_await result->wait());
    gone = co_await proxy.queryMailDetail("INBOX", 4);
    kept = co_await proxy.queryMailDetail("INBOX", 5);
    proxy.client->connection()->abort("test over");
  }());
  // NIL is treated like a UID the folder does not have, giving an empty object. A record with an
  // empty RFC822 text would look to callers like a real message without content.
  EXPECT_TRUE(gone.empty()) << json::serialize(gone);
  ASSERT_EQ(kept.size(), 1u) << json::serialize(kept);
  // Also shows that the connection and the selected folder stay usable after the NIL answer.
  EXPECT_EQ(kept.at("2").at("RFC822"), json::value(message));
}

}  // namespace
