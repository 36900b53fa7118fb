// /back_get_mail_title end to end: the real binary, the real Dovecot, the real
// store file. Every test has a Dovecot user of its own.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <future>
#include <string>
#include <vector>

#include "harness/mail_account.h"
#include "harness/mail_fixtures.h"

namespace {

namespace json = boost::json;
using namespace mb_test;

// One header batch; the stored count, after checking the envelope.
int64_t title_batch(const MailAccount& env, const std::string& folder) {
  // The two checks don't stop the test, so a failed batch is reported here and again at the
  // caller. -1 stands for a reply whose data is no integer; no expected count is negative, so an
  // error can't pass for an empty batch, which gives 0.
  const json::value v = env.call("/back_get_mail_title", {{"mail_box", folder}});
  EXPECT_EQ(v.at("status"), 3) << v;
  EXPECT_EQ(v.at("errmsg"), "单次同步完成") << v;
  return v.at("data").is_int64() ? v.at("data").as_int64() : -1;
}

// Ordered by UID and without "distinct", so a message stored twice shows up twice and breaks the
// comparison with range(). The folder name is pasted into the SQL as it is and must hold no single
// quote.
std::vector<int64_t> stored_uids(const MailAccount& env, const std::string& folder) {
  std::vector<int64_t> uids;
  for (const auto& row : env.rows("select uuid from mail_title where mail_box = '" + folder + "' order by uuid"))
    uids.push_back(row.as_array()[0].as_int64());
  return uids;
}

// Both ends are included: range(1, 3) gives 1, 2, 3. With first greater than last the list is
// empty.
std::vector<int64_t> range(int64_t first, int64_t last) {
  std::vector<int64_t> r;
  for (int64_t i = first; i <= last; ++i) r.push_back(i);
  return r;
}

// Moves the folder's next UID on: `n` messages appended and expunged again.
void burn_uids(MailAccount& env, const std::string& folder, int n) {
  // Read before the append, so that `first` lies above every message already there and the range
  // below can't reach those. An empty folder starts at 1.
  const std::vector<uint32_t> before = env.seed().uids(folder);
  const uint32_t first = before.empty() ? 1 : before.back() + 1;
  add_mail(env, folder, numbered_messages(n, 1000));
  // "*" is the highest UID in the folder, and an IMAP range such as 11:* takes in the last message
  // even when its UID is below 11. So n must be at least 1, or an older message would be flagged.
  // The command acts on the selected folder, which the calls above must leave selected.
  env.seed().command("UID STORE " + std::to_string(first) + ":* +FLAGS.SILENT (\\Deleted)");
  env.seed().command("EXPUNGE");
}

// UID STORE and EXPUNGE act on the selected folder, hence the SELECT first. EXPUNGE removes all
// messages flagged \Deleted there, not just this one, so no other message may carry that flag when
// this is called.
void expunge_uid(MailAccount& env, const std::string& folder, int64_t uid) {
  env.seed().command("SELECT " + folder);
  env.seed().command("UID STORE " + std::to_string(uid) + " +FLAGS.SILENT (\\Deleted)");
  env.seed().command("EXPUNGE");
}

TEST(HeaderWindow, EmptyFolderStoresNothing) {
  MailAccount env;
  // Nothing to fetch still counts as a success: title_batch also checks for the status and message
  // of a completed batch.
  EXPECT_EQ(title_batch(env, "INBOX"), 0);
  EXPECT_EQ(env.value("select count(*) from mail_title"), 0);
}

TEST(HeaderWindow, ThreeCallsCopyAHundredAndTwentyMessagesAndLeaveThemUnread) {
  MailAccount env;
  add_mail(env, "INBOX", numbered_messages(120));
  // 51 + 51 + 18 = 120. The fourth call finds nothing left and returns 0, the value by which a
  // caller knows the folder is done.
  const std::vector<int64_t> expected_counts = {51, 51, 18, 0};
  for (size_t call = 0; call < expected_counts.size(); ++call)
    EXPECT_EQ(title_batch(env, "INBOX"), expected_counts[call]) << "call " << call;
  EXPECT_EQ(stored_uids(env, "INBOX"), range(1, 120));

  // Fetched without changing the server's flags; the tag is the true list.
  for (uint32_t uid : {1u, 60u, 120u}) EXPECT_EQ(env.seed().flags("INBOX", uid).find("\\Seen"), std::string::npos);
  EXPECT_EQ(env.value("select count(*) from mail_title where tag <> '[]'"), 0);
  // One row from inside the first batch stands for the rest. "from" and "to" are SQL keywords and
  // must stay quoted.
  const json::array row = env.rows("select msg_id, subject, \"from\", \"to\", cc, bcc, date, gm_time, mail_uid_id "
                                   "from mail_title where uuid = 7")[0].as_array();
  EXPECT_EQ(row[0], "<m7@example.test>");
  EXPECT_EQ(row[1], "m7");
  EXPECT_EQ(row[2], "a@example.test");
  EXPECT_EQ(row[3], "b@example.test");
  EXPECT_TRUE(row[4].is_null() && row[5].is_null()) << "absent Cc and Bcc stay null";
  EXPECT_EQ(row[6], "Tue, 15 Dec 2026 10:00:00 +0000");
  // Only the type is checked here; the date text itself is compared in the line above.
  EXPECT_TRUE(row[7].is_int64());
  EXPECT_EQ(std::to_string(row[8].as_int64()), env.account_id());
}

TEST(HeaderWindow, TagHoldsTheServerFlags) {
  MailAccount env;
  add_mail(env, "INBOX", numbered_messages(1, 1));
  add_mail(env, "INBOX", numbered_messages(1, 2), "\\Seen");
  add_mail(env, "INBOX", numbered_messages(1, 3), "\\Seen \\Flagged");
  ASSERT_EQ(title_batch(env, "INBOX"), 3);
  const json::array rows = env.rows("select uuid, tag from mail_title order by uuid");
  // The column holds JSON text, in which the one backslash of \Seen is written as two. These are
  // raw strings, so both backslashes are really in the stored value, as is the blank after the
  // comma.
  const std::vector<std::string> expected = {"[]", R"(["\\Seen"])", R"(["\\Flagged", "\\Seen"])"};
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    // Dovecot lists flags in an order of its own; compare as sets for the last.
    const std::string tag(rows[i].as_array()[1].as_string());
    if (i < 2)
      EXPECT_EQ(tag, expected[i]);
    else
      EXPECT_TRUE(tag == expected[i] || tag == R"(["\\Seen", "\\Flagged"])") << tag;
  }
}

TEST(HeaderWindow, CrossesAUidGapWiderThanOneWindow) {
  MailAccount env;
  add_mail(env, "INBOX", numbered_messages(10));
  ASSERT_EQ(title_batch(env, "INBOX"), 10);
  // UIDs 11 to 499 are used up and gone, since 10 + 489 = 499, and the next message gets 500.
  burn_uids(env, "INBOX", 489);
  add_mail(env, "INBOX", numbered_messages(3, 200));
  ASSERT_EQ(env.seed().uids("INBOX").back(), 502u) << "the new messages start at UID 500";

  // The batch must get past the empty stretch in this one call. A 0 here would tell a caller that
  // loops until 0 to stop, and 500 to 502 would never be stored.
  EXPECT_EQ(title_batch(env, "INBOX"), 3);
  std::vector<int64_t> expected = range(1, 10);
  for (int64_t uid : {500, 501, 502}) expected.push_back(uid);
  EXPECT_EQ(stored_uids(env, "INBOX"), expected);
  EXPECT_EQ(title_batch(env, "INBOX"), 0);
}

TEST(HeaderWindow, StartsOverAtTheTopWhenTheNewestStoredMessageIsGone) {
  MailAccount env;
  add_mail(env, "INBOX", numbered_messages(5));
  ASSERT_EQ(title_batch(env, "INBOX"), 5);
  burn_uids(env, "INBOX", 100);
  add_mail(env, "INBOX", numbered_messages(1, 300));  // far beyond one UID window
  // UID 5 is the newest one stored, so the store's last position no longer exists on the server.
  // The burnt UIDs are 6 to 105, which puts the new message at 106.
  expunge_uid(env, "INBOX", 5);

  EXPECT_EQ(title_batch(env, "INBOX"), 1) << "only the new message is stored again";
  // The rows are 1 to 5 and 106. The row of UID 5 stays though the server has dropped the message,
  // and 1 to 4, still on the server, are not stored a second time.
  const std::vector<int64_t> uids = stored_uids(env, "INBOX");
  ASSERT_EQ(uids.size(), 6u);
  EXPECT_EQ(uids.back(), 106);
  EXPECT_EQ(env.value("select count(distinct uuid) from mail_title"), 6);
}

// The connection keeps the folder selected from batch to batch; a message
// another session adds in between is still stored by the very next batch.
TEST(HeaderWindow, MailArrivingBetweenBatchesIsStoredByTheNextOne) {
  MailAccount env;
  add_mail(env, "INBOX", numbered_messages(60));
  ASSERT_EQ(title_batch(env, "INBOX"), 51);
  // The next window holds 52..60 and the newcomer.
  env.seed().append("INBOX", numbered_messages(1, 61));
  // Nine messages were left over from the 60, and the one just appended makes ten.
  EXPECT_EQ(title_batch(env, "INBOX"), 10);
  EXPECT_EQ(stored_uids(env, "INBOX"), range(1, 61));
  // From here on the store is level with the server, so each later arrival is the only message its
  // batch can find.
  ASSERT_EQ(title_batch(env, "INBOX"), 0);
  for (int n = 62; n <= 63; ++n) {
    env.seed().append("INBOX", numbered_messages(1, n));
    EXPECT_EQ(title_batch(env, "INBOX"), 1) << "message " << n;
    EXPECT_EQ(stored_uids(env, "INBOX"), range(1, n));
  }
  EXPECT_EQ(env.value("select subject from mail_title where uuid = 63"), "m63");
}

TEST(HeaderWindow, TheSameUidInTwoFoldersIsStoredForEach) {
  MailAccount env({"Work"});
  add_mail(env, "INBOX", numbered_messages(3));
  add_mail(env, "Work", numbered_messages(2));
  EXPECT_EQ(title_batch(env, "INBOX"), 3);
  EXPECT_EQ(title_batch(env, "Work"), 2);
  // Back in INBOX after a batch of Work: the position is kept for each folder, so nothing is
  // fetched again. UIDs 1 and 2 exist in both folders, which is why a UID alone doesn't identify a
  // message.
  EXPECT_EQ(title_batch(env, "INBOX"), 0);
  EXPECT_EQ(stored_uids(env, "INBOX"), range(1, 3));
  EXPECT_EQ(stored_uids(env, "Work"), range(1, 2));
}

// Messages that lack headers are stored all the same; they must never be
// passed over by the window and so lost for the offline copy.
TEST(HeaderWindow, MessagesWithMissingHeadersAreStored) {
  MailAccount env;
  const struct {
    const char* name;
    std::vector<std::string> headers;
    // Expected subject, from, to; date "" means the server's INTERNALDATE.
    const char* subject;
    const char* from;
    const char* to;
    const char* date;
    // False only for the date that can't be parsed. Where the server's date steps in for an empty
    // or absent header, a time is still expected.
    bool has_gm_time;
  } cases[] = {
      {"no To (Bcc only)", {"From: a@example.test", "Subject: s1", "Bcc: c@example.test", "Date: Tue, 15 Dec 2026 10:00:00 +0000"},
       "s1", "a@example.test", "", "Tue, 15 Dec 2026 10:00:00 +0000", true},
      {"no From", {"To: b@example.test", "Subject: s2", "Date: Tue, 15 Dec 2026 10:00:00 +0000"},
       "s2", "", "b@example.test", "Tue, 15 Dec 2026 10:00:00 +0000", true},
      {"no Subject", {"From: a@example.test", "To: b@example.test", "Date: Tue, 15 Dec 2026 10:00:00 +0000"},
       "", "a@example.test", "b@example.test", "Tue, 15 Dec 2026 10:00:00 +0000", true},
      {"empty Date", {"From: a@example.test", "To: b@example.test", "Subject: s4", "Date: "},
       "s4", "a@example.test", "b@example.test", "", true},
      {"no Date", {"From: a@example.test", "To: b@example.test", "Subject: s5"},
       "s5", "a@example.test", "b@example.test", "", true},
      {"no header at all", {}, "", "", "", "", true},
      {"a date nobody can read", {"From: a@example.test", "To: b@example.test", "Subject: s7", "Date: sometime soon"},
       "s7", "a@example.test", "b@example.test", "sometime soon", false},
  };
  const std::string internal_date = "01-Feb-2026 08:30:00 +0000";
  for (const auto& c : cases) {
    const std::string m = raw_message(c.headers, "body\r\n");
    // Appended by hand to set the INTERNALDATE. "{n+}" announces a literal of n bytes that is sent
    // without waiting for the server's go-ahead, so n must be the exact byte count of the message.
    env.seed().command("APPEND INBOX () \"" + internal_date + "\" {" + std::to_string(m.size()) + "+}\r\n" + m);
  }
  env.seed().command("SELECT INBOX");
  ASSERT_EQ(title_batch(env, "INBOX"), static_cast<int64_t>(std::size(cases)));

  // UIDs rise in the order of the appends, so row i belongs to case i.
  const json::array rows = env.rows("select subject, \"from\", \"to\", date, gm_time, cc, bcc from mail_title order by uuid");
  ASSERT_EQ(rows.size(), std::size(cases));
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& c = cases[i];
    const json::array& row = rows[i].as_array();
    EXPECT_EQ(text(row[0]), c.subject) << c.name;
    EXPECT_EQ(text(row[1]), c.from) << c.name;
    EXPECT_EQ(text(row[2]), c.to) << c.name;
    // An unreadable date such as "sometime soon" is kept as the sender wrote it; only an empty or
    // absent one is replaced.
    EXPECT_EQ(text(row[3]), std::string(c.date).empty() ? internal_date : c.date) << c.name;
    EXPECT_EQ(row[4].is_int64(), c.has_gm_time) << c.name << ": " << row[4];
    EXPECT_TRUE(row[5].is_null()) << c.name;
  }
  // Column 6 is bcc, and only the first case has that header.
  EXPECT_EQ(rows[0].as_array()[6], "c@example.test");
}

// Header text as a mail reader shows it: encoded words joined across folds
// (RFC 2047 section 6.2), a wrong charset label mended by the charset repair,
// and of repeated fields the last.
TEST(HeaderWindow, HeaderTextIsDecodedWhole) {
  MailAccount env;
  const struct {
    const char* name;
    // A folded line is given in either of two ways: as an element of its own that starts with a
    // blank or tab, or after a CRLF inside one element.
    std::vector<std::string> headers;
    const char* subject;
    const char* from;
    const char* to;
  } cases[] = {
      {"encoded words over folded lines",
       {"From: a@example.test", "To: b@example.test", "Subject: =?utf-8?q?Invoice_for?=", " =?utf-8?q?_the_third?=",
        "\t=?utf-8?b?IHF1YXJ0ZXIg4oCU?=", " =?utf-8?b?IOS7mOasvg==?="},
       "Invoice for the third quarter \u2014 \u4ed8\u6b3e", "a@example.test", "b@example.test"},
      {"a character split between two words",
       {"From: =?utf-8?b?5byg?=\r\n =?utf-8?b?5LiJ?= <zhang@example.test>", "To: b@example.test",
        "Subject: =?utf-8?b?5L2g5Q==?= =?utf-8?b?pb0=?="},
       "\u4f60\u597d", "\u5f20\u4e09 <zhang@example.test>", "b@example.test"},
      {"GBK bytes labelled utf-8",
       {"From: a@example.test", "To: b@example.test",
        "Subject: =?utf-8?b?udjT2s/CuPbUwrL6xre827jxtffV+7XEzajWqqOsx+u49867v827p7LpytW4vbz+?="},
       "\u5173\u4e8e\u4e0b\u4e2a\u6708\u4ea7\u54c1\u4ef7\u683c\u8c03\u6574\u7684\u901a\u77e5\uff0c"
       "\u8bf7\u5404\u4f4d\u5ba2\u6237\u67e5\u6536\u9644\u4ef6",
       "a@example.test", "b@example.test"},
      {"repeated fields",
       {"From: first@example.test", "To: one@example.test", "Subject: the first subject",
        "Subject: the second subject", "From: second@example.test", "To: two@example.test"},
       "the second subject", "second@example.test", "two@example.test"},
  };
  std::vector<std::string> messages;
  for (const auto& c : cases) messages.push_back(raw_message(c.headers, "body\r\n"));
  env.seed().append("INBOX", messages);
  ASSERT_EQ(title_batch(env, "INBOX"), static_cast<int64_t>(std::size(cases)));

  const json::array rows = env.rows("select subject, \"from\", \"to\" from mail_title order by uuid");
  ASSERT_EQ(rows.size(), std::size(cases));
  for (size_t i = 0; i < rows.size(); ++i) {
    const json::array& row = rows[i].as_array();
    EXPECT_EQ(text(row[0]), cases[i].subject) << cases[i].name;
    EXPECT_EQ(text(row[1]), cases[i].from) << cases[i].name;
    EXPECT_EQ(text(row[2]), cases[i].to) << cases[i].name;
  }
}

// Two batches of one folder at once must not both store the same window.
TEST(HeaderWindow, ConcurrentBatchesOfOneFolderNeverStoreAMessageTwice) {
  MailAccount env({"Work"});
  add_mail(env, "INBOX", numbered_messages(120));
  add_mail(env, "Work", numbered_messages(60));
  // Runs batches until one stores nothing and returns the sum. A reply without a count ends the
  // loop with -1 instead of repeating forever. That -1 is spelled int64_t because both returns
  // must have the same type for the lambda's result to be deduced.
  auto drive = [&env](const std::string& folder) {
    int64_t total = 0;
    for (int64_t n = -1; n != 0;) {
      const json::value v = env.call("/back_get_mail_title", {{"mail_box", folder}});
      if (!v.at("data").is_int64()) return int64_t{-1};
      n = v.at("data").as_int64();
      total += n;
    }
    return total;
  };
  // launch::async gives each driver its own thread. Under the default policy they might run one
  // after another at get(), and nothing would overlap.
  auto a = std::async(std::launch::async, drive, "INBOX");
  auto b = std::async(std::launch::async, drive, "INBOX");
  auto c = std::async(std::launch::async, drive, "Work");
  // How the two share the messages is left to chance, so only the sum is fixed. A window stored by
  // both would push it over 120 and repeat UIDs in the list below.
  EXPECT_EQ(a.get() + b.get(), 120);
  EXPECT_EQ(c.get(), 60);
  EXPECT_EQ(stored_uids(env, "INBOX"), range(1, 120));
  EXPECT_EQ(stored_uids(env, "Work"), range(1, 60));
}

TEST(HeaderWindow, FailuresAreTold) {
  MailAccount env;
  const json::value missing = env.call("/back_get_mail_title");
  EXPECT_EQ(missing.at("status"), 0);
  EXPECT_EQ(missing.at("errmsg"), "argument 'mail_box' is necessary");

  const json::value no_folder = env.call("/back_get_mail_title", {{"mail_box", "NoSuchFolder"}});
  // Status 3 also comes with a successful batch, so it doesn't tell a failure by itself. The
  // message and the null data do; an empty folder would give 0 instead.
  EXPECT_EQ(no_folder.at("status"), 3);
  EXPECT_NE(no_folder.at("errmsg"), "单次同步完成");
  EXPECT_TRUE(no_folder.at("data").is_null());

  env.set_offline(true);
  const json::value offline = env.call("/back_get_mail_title", {{"mail_box", "INBOX"}});
  EXPECT_EQ(offline.at("status"), 3);
  EXPECT_NE(offline.at("errmsg"), "单次同步完成");
  EXPECT_TRUE(offline.at("data").is_null());
}

}  // namespace
