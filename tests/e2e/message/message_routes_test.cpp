// /get_mail_content, /tag, /move_mail and /loadatth end to end: the real
// binary, the real Dovecot, the real store file.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "harness/mail_account.h"
#include "harness/mail_fixtures.h"

namespace {

namespace json = boost::json;
using namespace mb_test;

// An account with `count` unread messages in INBOX, their titles stored.
struct Mailbox {
  // The order matters: messages go to the server first, then the sync gives each a row in
  // mail_title, which id() looks up. Bodies are not stored here, so mail_content stays empty until
  // a test fetches them.
  explicit Mailbox(int count, const std::vector<std::string>& folders = {}) : env(folders) {
    add_mail(env, "INBOX", numbered_messages(count));
    sync_titles(env, "INBOX");
  }
  // Takes the IMAP uid and gives the store's own row id as text, the form both the routes and the
  // SQL below need. In a fresh INBOX m1 has uid 1 and m2 uid 2.
  std::string id(int uid) const { return title_id_of(env, "INBOX", uid); }
  // The id is pasted into the SQL unquoted, so it must be numeric text such as id() returns. The
  // column holds a JSON list as text; "[]" means no marker was stored.
  std::string tag(const std::string& title_id) const {
    return text(env.value("select tag from mail_title where id = " + title_id));
  }
  // Asks Dovecot, not the store, so it can differ from tag() while a change is still on its way.
  bool seen_on_server(int uid, const std::string& folder = "INBOX") {
    return env.seed().flags(folder, uid).find("\\Seen") != std::string::npos;
  }
  MailAccount env;
};

TEST(GetMailContent, StoredContentOfflineIsServedWithoutTheServer) {
  Mailbox box(2);
  // Must run before going offline: it copies both bodies into the store, and the rest of the test
  // has nothing to serve without them.
  ASSERT_EQ(box.env.call("/back_get_mail_content").at("data").as_array().size(), 2u);
  const std::string id = box.id(1);
  box.env.set_offline(true);

  const json::value v = box.env.call("/get_mail_content", {{"title_id", id}});
  EXPECT_EQ(v.at("status"), 3);
  EXPECT_EQ(v.at("errmsg"), "本地有");
  // The comparison covers key order too. A stored record begins with its id, while the freshly
  // fetched reply two tests below has no id and begins with plain.
  EXPECT_EQ(keys_of(v.at("data")), (std::vector<std::string>{"id", "content", "title_id", "plain", "html", "attachments"}));
  EXPECT_EQ(text(v.at("data").at("plain")), "body of m1\r\n");
  EXPECT_EQ(box.tag(id), "[]");
  EXPECT_FALSE(box.seen_on_server(1));
  EXPECT_EQ(box.env.service().log().find("设置已读"), std::string::npos);
}

TEST(GetMailContent, StoredContentOnlineIsMarkedReadAfterTheReply) {
  Mailbox box(1);
  box.env.call("/back_get_mail_content");
  const std::string id = box.id(1);
  // A local \Unseen marker goes when the message is read.
  ASSERT_EQ(box.env.call("/tag", {{"title_id", id}, {"op", "seen"}}).at("status"), 1);
  // Follows a "seen" so that there is a state to undo: the tag goes from [] to \Seen to \Unseen,
  // and the read below must replace that last marker.
  ASSERT_EQ(box.env.call("/tag", {{"title_id", id}, {"op", "unseen"}}).at("status"), 1);
  // Both backslashes are really in the column: it is JSON text, where a single backslash is
  // written escaped.
  ASSERT_EQ(box.tag(id), R"(["\\Unseen"])");

  const json::value v = box.env.call("/get_mail_content", {{"title_id", id}});
  EXPECT_EQ(v.at("status"), 3);
  EXPECT_EQ(v.at("errmsg"), "本地有");
  // The marking happens after the reply, so the tag is polled. The server's flag is then read
  // once, which counts on it being set by the time the tag changes.
  EXPECT_TRUE(wait_until([&] { return box.tag(id) == R"(["\\Seen"])"; })) << box.tag(id);
  EXPECT_TRUE(box.seen_on_server(1));
}

TEST(GetMailContent, WithoutStoredContentTheBodyIsFetchedAndStored) {
  Mailbox box(2);
  const std::string id = box.id(2);
  const json::value v = box.env.call("/get_mail_content", {{"title_id", id}});
  EXPECT_EQ(v.at("status"), 3);
  EXPECT_EQ(v.at("errmsg"), "服务器上取得");
  EXPECT_EQ(keys_of(v.at("data")), (std::vector<std::string>{"plain", "html", "attachments", "title_id", "content"}));
  // Compares as a JSON string, so a number with the same digits would fail.
  EXPECT_EQ(v.at("data").at("title_id"), id.c_str()) << "the request's text";
  EXPECT_EQ(text(v.at("data").at("plain")), "body of m2\r\n");
  EXPECT_EQ(box.env.value("select count(*) from mail_content where title_id = " + id), 1);
  EXPECT_TRUE(wait_until([&] { return box.tag(id) == R"(["\\Seen"])"; })) << box.tag(id);
  EXPECT_TRUE(box.seen_on_server(2));
  EXPECT_NE(box.env.service().log().find("uuid2获取详情"), std::string::npos);

  // Read again: now from the store.
  EXPECT_EQ(box.env.call("/get_mail_content", {{"title_id", id}}).at("errmsg"), "本地有");
  // Still one row: the second read reuses the record and adds no duplicate.
  EXPECT_EQ(box.env.value("select count(*) from mail_content where title_id = " + id), 1);
}

TEST(GetMailContent, FailureReplies) {
  Mailbox box(2);
  // \Deleted merely marks the message; EXPUNGE removes it. Its title row stays in the store, so
  // box.id(2) still resolves below and the service finds out only when it asks the server.
  box.env.seed().command("UID STORE 2 +FLAGS.SILENT (\\Deleted)");
  box.env.seed().command("EXPUNGE");
  const struct {
    const char* name;
    std::string title_id;
    bool offline;
    const char* errmsg;  // nullptr: any failure text
  } cases[] = {
      {"no such title", "987654", false, nullptr},
      {"gone from the server", box.id(2), false, "未能从邮件服务商处获取详情"},
      {"offline without stored content", box.id(1), true, "请联网获取详情"},
  };
  for (const auto& c : cases) {
    // Set for every case, so no case depends on the state the previous one left.
    box.env.set_offline(c.offline);
    const json::value v = box.env.call("/get_mail_content", {{"title_id", c.title_id}});
    EXPECT_EQ(v.at("status"), 0) << c.name;
    if (c.errmsg != nullptr) {
      EXPECT_EQ(v.at("errmsg"), c.errmsg) << c.name;
    }
    // This is what checks the case with a nullptr errmsg: its wording is open, but it may not be
    // empty.
    EXPECT_FALSE(text(v.at("errmsg")).empty()) << c.name;
    EXPECT_TRUE(v.at("data").is_null()) << c.name;
  }
  // No failure may leave a record behind, or a later read would be answered from the store with
  // it.
  EXPECT_EQ(box.env.value("select count(*) from mail_content"), 0);
}

TEST(TagMail, SeenAndUnseenOnTheServerAndInTheTag) {
  Mailbox box(1);
  const std::string id = box.id(1);
  const struct {
    const char* op;
    const char* errmsg;
    const char* tag;  // stored afterwards
    bool seen_on_server;
    bool data_has_id;  // a changed record went through update_title, which takes its id
  } steps[] = {
      {"seen", "set seen success", R"(["\\Seen"])", true, false},
      {"seen", "is seen", R"(["\\Seen"])", true, true},
      {"unseen", "set unseen success", R"(["\\Unseen"])", false, false},
      {"unseen", "is unseen", R"(["\\Unseen"])", false, true},
      {"seen", "set seen success", R"(["\\Seen"])", true, false},
  };
  // All steps act on one message, each starting from the state the last one left. That is why a
  // repeated op answers "is seen" or "is unseen" and changes nothing.
  for (const auto& s : steps) {
    const json::value v = box.env.call("/tag", {{"title_id", id}, {"op", s.op}});
    EXPECT_EQ(v.at("status"), 1) << s.errmsg;
    EXPECT_EQ(v.at("errmsg"), s.errmsg);
    EXPECT_EQ(v.at("data").as_object().contains("id"), s.data_has_id) << s.errmsg;
    EXPECT_EQ(text(v.at("data").at("tag")), s.tag) << s.errmsg;
    EXPECT_EQ(box.tag(id), s.tag) << s.errmsg;
    // The STORE is sent after the SELECT is answered; give it its moment.
    EXPECT_TRUE(wait_until([&] { return box.seen_on_server(1) == s.seen_on_server; })) << s.errmsg;
  }
}

TEST(TagMail, OpsThatRemoveTheMessage) {
  // "Deleted Messages" has to exist for the trash op; a folder named "Trash" does not serve, as
  // Refusals shows. The fourth message is left untouched as a control.
  Mailbox box(4, {"Deleted Messages", "Work"});
  // Read up front, because the ops below remove the title rows these ids come from.
  const std::string trash_id = box.id(1), del_id = box.id(2), local_id = box.id(3);

  const json::value trash = box.env.call("/tag", {{"title_id", trash_id}, {"op", "trash"}});
  EXPECT_EQ(trash.at("status"), 1) << trash;
  EXPECT_EQ(trash.at("errmsg"), "trash success");
  EXPECT_EQ(trash.at("data").at("mail_box"), "Deleted Messages");
  EXPECT_EQ(box.env.seed().uids("Deleted Messages").size(), 1u);

  const json::value del = box.env.call("/tag", {{"title_id", del_id}, {"op", "del"}});
  EXPECT_EQ(del.at("status"), 1);
  EXPECT_EQ(del.at("errmsg"), "del success");
  EXPECT_EQ(del.at("data").at("mail_box"), "INBOX");

  // dellocal must work without the server, unlike "seen", which Refusals expects to fail offline.
  box.env.set_offline(true);
  const json::value local = box.env.call("/tag", {{"title_id", local_id}, {"op", "dellocal"}});
  EXPECT_EQ(local.at("status"), 1);
  EXPECT_EQ(local.at("errmsg"), "del success");
  box.env.set_offline(false);

  EXPECT_EQ(box.env.seed().uids("INBOX"), (std::vector<uint32_t>{3, 4})) << "dellocal leaves the server alone";
  // Four titles less three removed leaves uid 4. The count spans all folders, so the trashed
  // message has no row under "Deleted Messages" either until that folder is synced.
  EXPECT_EQ(box.env.value("select count(*) from mail_title"), 1);
}

TEST(TagMail, Refusals) {
  Mailbox box(1, {"Trash"});
  const std::string id = box.id(1);
  const struct {
    const char* op;
    const char* errmsg;
  } cases[] = {
      {"trash", "找不到已删除文件夹"},  // "Trash" displays as 废件箱, not 已删除
      {"Seen", "未知命令"},
      {"", "未知命令"},
  };
  for (const auto& c : cases) {
    const json::value v = box.env.call("/tag", {{"title_id", id}, {"op", c.op}});
    EXPECT_EQ(v.at("status"), 0) << c.op;
    EXPECT_EQ(v.at("errmsg"), c.errmsg) << c.op;
  }
  // A refused op, trash included, must leave both the message and its title in place.
  EXPECT_EQ(box.env.seed().uids("INBOX").size(), 1u);
  EXPECT_EQ(box.env.value("select count(*) from mail_title"), 1);

  box.env.set_offline(true);
  const json::value offline = box.env.call("/tag", {{"title_id", id}, {"op", "seen"}});
  EXPECT_EQ(offline.at("status"), 0);
  EXPECT_EQ(box.tag(id), "[]");
}

TEST(MoveMail, MovesOnTheServerAndTheTargetBatchBringsItBack) {
  Mailbox box(2, {"Work"});
  const std::string id = box.id(1);

  const json::value same = box.env.call("/move_mail", {{"title_id", id}, {"to_box", "INBOX"}});
  EXPECT_EQ(same.at("status"), 0);
  EXPECT_EQ(same.at("errmsg"), "目标文件夹与当前文件夹一致");

  const json::value nowhere = box.env.call("/move_mail", {{"title_id", id}, {"to_box", "NoSuchFolder"}});
  EXPECT_EQ(nowhere.at("status"), 0);
  EXPECT_FALSE(text(nowhere.at("errmsg")).empty());
  EXPECT_EQ(box.env.value("select count(*) from mail_title where id = " + id), 1) << "kept after a failed move";
  EXPECT_EQ(box.env.seed().uids("INBOX").size(), 2u);

  const json::value moved = box.env.call("/move_mail", {{"title_id", id}, {"to_box", "Work"}});
  // A completed move answers 2 with null data, where /tag answers 1 with the record.
  EXPECT_EQ(moved.at("status"), 2) << moved;
  EXPECT_EQ(moved.at("errmsg"), "");
  EXPECT_TRUE(moved.at("data").is_null());
  EXPECT_EQ(box.env.seed().uids("INBOX"), (std::vector<uint32_t>{2}));
  // Only the count is checked, since the target folder assigns the message a uid of its own.
  EXPECT_EQ(box.env.seed().uids("Work").size(), 1u);
  EXPECT_EQ(box.env.value("select count(*) from mail_title where id = " + id), 0);

  // The move dropped the title row instead of pointing it at Work; this sync creates a new one
  // there.
  sync_titles(box.env, "Work");
  EXPECT_EQ(text(box.env.value("select subject from mail_title where mail_box = 'Work'")), "m1");
}

TEST(LoadAtth, RewritesTheListWithPlainCharacters) {
  MailAccount env;
  add_mail(env, "INBOX", {with_chinese_attachment(), numbered_message(2)});
  sync_titles(env, "INBOX");
  const std::string with_att = title_id_of(env, "INBOX", 1);
  const std::string bare = title_id_of(env, "INBOX", 2);

  // No content record yet: refused.
  const json::value early = env.call("/loadatth", {{"title_id", with_att}});
  EXPECT_EQ(early.at("status"), 0);
  EXPECT_FALSE(text(early.at("errmsg")).empty());

  env.call("/back_get_mail_content");
  // Confirms the name starts out escaped; otherwise finding plain characters later would prove
  // nothing about the rewrite.
  ASSERT_NE(text(env.value("select attachments from mail_content where title_id = " + with_att)).find(chinese_attachment_escaped),
            std::string::npos);

  const json::value v = env.call("/loadatth", {{"title_id", with_att}});
  ASSERT_EQ(v.at("status"), 1) << v;
  EXPECT_EQ(v.at("errmsg"), "");
  // The six fields of the content record come first, then those describing the message and its
  // account.
  EXPECT_EQ(keys_of(v.at("data")), (std::vector<std::string>{"id", "content", "title_id", "plain", "html", "attachments",
                                                              "from", "to", "subject", "date", "cc", "bcc", "mail_box_cn",
                                                              "mail_account_name"}));
  ASSERT_TRUE(v.at("data").at("attachments").is_array());
  EXPECT_EQ(text(v.at("data").at("attachments").at(0).at("name")), chinese_attachment_name);
  EXPECT_EQ(v.at("data").at("mail_box_cn"), "收件箱");
  EXPECT_EQ(text(v.at("data").at("mail_account_name")), env.user());
  EXPECT_EQ(text(v.at("data").at("subject")), "report");

  const std::string stored = text(env.value("select attachments from mail_content where title_id = " + with_att));
  // Searches the raw text, because parsing would turn escaped and plain characters into the same
  // string and hide the difference.
  EXPECT_NE(stored.find("\"name\": \"" + chinese_attachment_name + "\""), std::string::npos) << stored;
  EXPECT_EQ(json::parse(stored), v.at("data").at("attachments"));

  // A message without attachments is a success with an empty array, not null, and is stored as
  // "[]".
  const json::value none = env.call("/loadatth", {{"title_id", bare}});
  EXPECT_EQ(none.at("status"), 1);
  EXPECT_EQ(none.at("data").at("attachments"), json::array());
  EXPECT_EQ(text(env.value("select attachments from mail_content where title_id = " + bare)), "[]");
}

}  // namespace
