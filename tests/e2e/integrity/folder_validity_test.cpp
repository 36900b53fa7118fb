// Stored titles belong to the UIDVALIDITY their folder had when they were
// stored. A folder recreated on the server (new UIDVALIDITY, UIDs reused)
// must never have a request on an old title act on the new message that now
// carries its UID, and the header batches must start the folder afresh.
// Against the real Dovecot; the server's state is read over a second session.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "harness/mail_account.h"
#include "harness/mail_fixtures.h"

namespace {

namespace json = boost::json;
using namespace mb_test;

std::vector<std::string> messages_named(const std::string& prefix, int count) {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i)
    out.push_back(mb::test::make_message("a@example.test", prefix + " " + std::to_string(i)));
  return out;
}

std::set<std::string> stored_subjects(const MailAccount& env, const std::string& folder) {
  std::set<std::string> subjects;
  for (const auto& row : env.rows("select subject from mail_title where mail_box = '" + folder + "'"))
    subjects.insert(text(row.as_array()[0]));
  return subjects;
}

// Deletes and creates the folder again on the server with other messages:
// Dovecot gives it a new UIDVALIDITY and the UIDs start at 1 again.
void recreate(MailAccount& env, const std::string& folder, int count) {
  env.seed().command("SELECT INBOX");
  env.seed().command("DELETE \"" + folder + "\"");
  env.seed().create(folder);
  add_mail(env, folder, messages_named("new", count));
}

TEST(FolderValidity, RequestsOnTitlesOfARecreatedFolderTouchNoNewMessage) {
  struct Case {
    const char* folder;
    const char* route;
    std::vector<std::pair<std::string, std::string>> args;  // title_id is added
  };
  const std::vector<Case> cases = {
      {"Seen", "/tag", {{"op", "seen"}}},
      {"Del", "/tag", {{"op", "del"}}},
      {"Trash", "/tag", {{"op", "trash"}}},
      {"Move", "/move_mail", {{"to_box", "Archive"}}},
      {"Read", "/get_mail_content", {}},
  };
  std::vector<std::string> folders = {"Archive", "Deleted Messages"};
  for (const auto& c : cases) folders.emplace_back(c.folder);
  MailAccount env(folders);
  for (const auto& c : cases) {
    add_mail(env, c.folder, messages_named("old", 5));
    sync_titles(env, c.folder);
  }
  std::vector<std::string> old_titles;
  for (const auto& c : cases) old_titles.push_back(title_id_of(env, c.folder, 2));
  for (const auto& c : cases) recreate(env, c.folder, 5);
  // The service's connection leaves the recreated folders: each request
  // below selects its folder afresh.
  add_mail(env, "INBOX", messages_named("inbox", 1));
  sync_titles(env, "INBOX");

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.route) + " in " + c.folder);
    Fields args = {{"title_id", old_titles[i]}};
    for (const auto& a : c.args) args.push_back(a);
    const json::value v = env.call(c.route, args);
    EXPECT_EQ(v.at("status"), 0) << v;
    EXPECT_NE(text(v.at("errmsg")).find("changed on the server"), std::string::npos) << v;
    // Nothing of the new messages was touched.
    EXPECT_EQ(env.seed().uids(c.folder), (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
    for (std::uint32_t uid = 1; uid <= 5; ++uid) {
      const std::string flags = env.seed().flags(c.folder, uid);
      EXPECT_EQ(flags.find("\\Seen"), std::string::npos) << uid << flags;
      EXPECT_EQ(flags.find("\\Deleted"), std::string::npos) << uid << flags;
    }
    // The old titles are gone; the next batches store the new messages.
    EXPECT_TRUE(stored_subjects(env, c.folder).empty());
    sync_titles(env, c.folder);
    EXPECT_EQ(stored_subjects(env, c.folder), (std::set<std::string>{"new 1", "new 2", "new 3", "new 4", "new 5"}));
  }
  EXPECT_TRUE(env.seed().uids("Archive").empty());
  EXPECT_TRUE(env.seed().uids("Deleted Messages").empty());
  // The value lives in a table of its own, one row per synced folder.
  EXPECT_EQ(env.value("select count(*) from mail_box_uidvalidity"), static_cast<int64_t>(cases.size() + 1));
}

TEST(FolderValidity, HeaderAndBodyBatchesStartARecreatedFolderAfresh) {
  MailAccount env({"Work"});
  add_mail(env, "Work", messages_named("old", 8));
  sync_titles(env, "Work");
  recreate(env, "Work", 3);
  add_mail(env, "INBOX", messages_named("inbox", 1));
  sync_titles(env, "INBOX");

  // The body batch on the old titles fetches nothing of the new messages.
  const json::value bodies = env.call("/back_get_mail_content");
  EXPECT_EQ(bodies.at("status"), 3) << bodies;
  for (const auto& entry : bodies.at("data").as_array()) EXPECT_EQ(entry.at("mail_box"), "INBOX") << entry;
  EXPECT_EQ(env.value("select count(*) from mail_content c join mail_title t on t.id = c.title_id "
                      "where t.mail_box = 'Work'"),
            0);

  sync_titles(env, "Work");
  EXPECT_EQ(stored_subjects(env, "Work"), (std::set<std::string>{"new 1", "new 2", "new 3"}));
  for (std::uint32_t uid = 1; uid <= 3; ++uid) EXPECT_EQ(env.seed().flags("Work", uid).find("\\Seen"), std::string::npos);
}

TEST(FolderValidity, ARecreatedFolderSyncedOnlyByHeaderBatchesHoldsOnlyItsNewMessages) {
  MailAccount env({"Work"});
  add_mail(env, "Work", messages_named("old", 5));
  sync_titles(env, "Work");
  recreate(env, "Work", 7);
  add_mail(env, "INBOX", messages_named("inbox", 1));
  sync_titles(env, "INBOX");
  sync_titles(env, "Work");
  EXPECT_EQ(stored_subjects(env, "Work"),
            (std::set<std::string>{"new 1", "new 2", "new 3", "new 4", "new 5", "new 6", "new 7"}));
}

// Another client marks a message deleted; deleting a different one through
// the service leaves it in place (UID EXPUNGE of the service's own UID).
TEST(DeleteOnServer, AMessageAnotherClientMarkedDeletedStays) {
  MailAccount env;
  add_mail(env, "INBOX", messages_named("m", 3));
  sync_titles(env, "INBOX");
  env.seed().command("UID STORE 1 +FLAGS.SILENT (\\Deleted)");
  const json::value v = env.call("/tag", {{"title_id", title_id_of(env, "INBOX", 2)}, {"op", "del"}});
  EXPECT_EQ(v.at("status"), 1) << v;
  EXPECT_EQ(env.seed().uids("INBOX"), (std::vector<std::uint32_t>{1, 3}));
}

std::string with_attachment(const std::string& subject, const std::string& base64_content) {
  return raw_message({"From: a@example.test", "To: b@example.test", "Subject: " + subject,
                      "Date: Tue, 15 Dec 2026 10:00:00 +0000", "MIME-Version: 1.0",
                      "Content-Type: multipart/mixed; boundary=\"b1\""},
                     "--b1\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
                     "--b1\r\nContent-Type: application/pdf; name=\"invoice.pdf\"\r\n"
                     "Content-Disposition: attachment; filename=\"invoice.pdf\"\r\n"
                     "Content-Transfer-Encoding: base64\r\n\r\n" +
                         base64_content + "\r\n--b1--\r\n");
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Attachments, TwoDifferentFilesOfOneNameInOneBatchKeepTheirOwnBytes) {
  MailAccount env;
  // "first invoice" and "second invoice, longer".
  add_mail(env, "INBOX", {with_attachment("one", "Zmlyc3QgaW52b2ljZQ=="),
                          with_attachment("two", "c2Vjb25kIGludm9pY2UsIGxvbmdlcg==")});
  sync_titles(env, "INBOX");
  const json::value v = env.call("/back_get_mail_content");
  ASSERT_EQ(v.at("data").as_array().size(), 2u) << v;
  std::map<std::string, std::string> bytes_by_subject;
  std::set<std::string> paths;
  for (const auto& row : env.rows("select t.subject, c.attachments from mail_content c join mail_title t on t.id = c.title_id")) {
    const json::value attachments = json::parse(std::string(row.as_array()[1].as_string()));
    ASSERT_EQ(attachments.as_array().size(), 1u) << attachments;
    const std::string path(attachments.as_array()[0].at("path").as_string());
    paths.insert(path);
    bytes_by_subject[text(row.as_array()[0])] = file_text(path);
  }
  EXPECT_EQ(paths.size(), 2u);
  EXPECT_EQ(bytes_by_subject["one"], "first invoice");
  EXPECT_EQ(bytes_by_subject["two"], "second invoice, longer");
}

}  // namespace
