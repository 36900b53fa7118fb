// /back_get_mail_content end to end against the real Dovecot and store.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "harness/mail_account.h"
#include "harness/mail_fixtures.h"

namespace {

namespace json = boost::json;
using namespace mb_test;

// One body batch: its list of entries, after checking the envelope.
json::array body_batch(const MailAccount& env) {
  const json::value v = env.call("/back_get_mail_content");
  EXPECT_EQ(v.at("status"), 3) << v;
  EXPECT_EQ(v.at("errmsg"), "单次同步完成") << v;
  return v.at("data").is_array() ? v.at("data").as_array() : json::array();
}

std::vector<int64_t> uids_of(const json::array& entries) {
  std::vector<int64_t> uids;
  for (const auto& e : entries) uids.push_back(e.at("uuid").as_int64());
  return uids;
}

size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

TEST(BodyBatch, FourAtATimeHighestUidFirst) {
  MailAccount env;
  add_mail(env, "INBOX", numbered_messages(6));
  sync_titles(env, "INBOX");

  const json::array first = body_batch(env);
  EXPECT_EQ(uids_of(first), (std::vector<int64_t>{6, 5, 4, 3}));
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(keys_of(first[0]), (std::vector<std::string>{"plain", "html", "attachments", "title_id", "content", "mail_box",
                                                          "uuid", "from", "to", "date", "gm_time"}));
  EXPECT_EQ(text(first[0].at("plain")), "body of m6\r\n");
  EXPECT_TRUE(first[0].at("html").is_null());
  EXPECT_EQ(first[0].at("attachments"), "[]");
  EXPECT_EQ(first[0].at("content"), "");
  EXPECT_EQ(first[0].at("mail_box"), "INBOX");
  EXPECT_EQ(text(first[0].at("title_id")), text(env.value("select id from mail_title where uuid = 6")));

  EXPECT_EQ(uids_of(body_batch(env)), (std::vector<int64_t>{2, 1}));
  EXPECT_TRUE(body_batch(env).empty());

  // One content record per title, the columns as the entries told.
  EXPECT_EQ(env.value("select count(*) from mail_content"), 6);
  EXPECT_EQ(env.value("select count(distinct title_id) from mail_content"), 6);
  const json::array row = env.rows("select c.content, c.plain, c.attachments from mail_content c "
                                   "join mail_title t on t.id = c.title_id where t.uuid = 2")[0].as_array();
  EXPECT_EQ(text(row[0]), "");
  EXPECT_EQ(text(row[1]), "body of m2\r\n");
  EXPECT_EQ(text(row[2]), "[]");
  // Fetched without marking anything read on the server.
  EXPECT_EQ(env.seed().flags("INBOX", 6).find("\\Seen"), std::string::npos);
}

// Titles stored after every body was copied, in the folder copied and in
// another whose UIDs are all lower, are each found by the next batches.
TEST(BodyBatch, TitlesStoredLaterAreFoundAboveAndBelowTheCopiedUids) {
  MailAccount env({"Work"});
  add_mail(env, "INBOX", numbered_messages(6));
  sync_titles(env, "INBOX");
  while (!body_batch(env).empty()) {
  }
  add_mail(env, "INBOX", numbered_messages(1, 7));
  add_mail(env, "Work", numbered_messages(2, 20));
  sync_titles(env, "INBOX");
  sync_titles(env, "Work");

  EXPECT_EQ(uids_of(body_batch(env)), (std::vector<int64_t>{7, 2, 1}));
  EXPECT_TRUE(body_batch(env).empty());
  EXPECT_EQ(env.value("select count(*) from mail_content"), 9);
  EXPECT_EQ(text(env.value("select c.plain from mail_content c join mail_title t on t.id = c.title_id "
                           "where t.mail_box = 'Work' and t.uuid = 2")),
            "body of m21\r\n");
}

// A search that found every title without its body (fewer than it asked
// for) ends the next one at the last it found; titles stored below that
// afterwards are still found.
TEST(BodyBatch, TitlesStoredBelowTheLastOfASearchThatFoundAllAreFound) {
  MailAccount env({"Work"});
  add_mail(env, "INBOX", numbered_messages(10));
  env.seed().command("UID STORE 1:4 +FLAGS.SILENT (\\Deleted)");
  env.seed().command("EXPUNGE");
  sync_titles(env, "INBOX");
  // UIDs 10..5: the first search finds all six.
  EXPECT_EQ(uids_of(body_batch(env)), (std::vector<int64_t>{10, 9, 8, 7}));
  add_mail(env, "Work", numbered_messages(2, 20));
  sync_titles(env, "Work");

  EXPECT_EQ(uids_of(body_batch(env)), (std::vector<int64_t>{6, 5, 2, 1}));
  EXPECT_TRUE(body_batch(env).empty());
  EXPECT_EQ(env.value("select count(*) from mail_content"), 8);
  EXPECT_EQ(text(env.value("select c.plain from mail_content c join mail_title t on t.id = c.title_id "
                           "where t.mail_box = 'Work' and t.uuid = 1")),
            "body of m20\r\n");
}

TEST(BodyBatch, ATitleWhoseMessageIsGoneIsDeleted) {
  MailAccount env;
  add_mail(env, "INBOX", numbered_messages(3));
  sync_titles(env, "INBOX");
  env.seed().command("UID STORE 3 +FLAGS.SILENT (\\Deleted)");
  env.seed().command("EXPUNGE");

  EXPECT_EQ(uids_of(body_batch(env)), (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(env.value("select count(*) from mail_title where uuid = 3"), 0);
  EXPECT_EQ(env.value("select count(*) from mail_title"), 2);
  EXPECT_EQ(env.value("select count(*) from mail_content"), 2);
}

TEST(BodyBatch, TheFallbackParserStoresWhatThePrimaryOneRejects) {
  MailAccount env;
  // No header line: the primary parser finds no message in it.
  add_mail(env, "INBOX", {"no header line\r\nmore\r\n"});
  sync_titles(env, "INBOX");
  const json::array entries = body_batch(env);
  ASSERT_EQ(entries.size(), 1u);
  // The fallback parser's texts are always strings; the primary's are null
  // when missing.
  EXPECT_EQ(entries[0].at("html"), "");
  EXPECT_EQ(text(env.value("select html from mail_content")), "");
}

TEST(BodyBatch, AMessageNoParserReadsDoesNotBlockLaterBatches) {
  MailAccount env;
  add_mail(env, "INBOX", numbered_messages(4));
  // Larger than the IMAP client takes in one literal (64 MiB): no body can
  // ever be made of it.
  std::string huge = raw_message({"From: a@example.test", "To: b@example.test", "Subject: huge",
                                  "Date: Tue, 15 Dec 2026 10:00:00 +0000"});
  const std::string line(1022, 'x');
  while (huge.size() <= (64u << 20)) huge += line + "\r\n";
  add_mail(env, "INBOX", {huge});
  sync_titles(env, "INBOX");

  EXPECT_EQ(uids_of(body_batch(env)), (std::vector<int64_t>{4, 3, 2})) << "UID 5 fails";
  EXPECT_EQ(uids_of(body_batch(env)), (std::vector<int64_t>{1}));
  EXPECT_TRUE(body_batch(env).empty());
  EXPECT_EQ(count_of(env.service().log(), "uuid5获取详情"), 1u) << "not tried again";
  EXPECT_EQ(env.value("select count(*) from mail_title where uuid = 5"), 1) << "the title stays";
  EXPECT_EQ(env.value("select count(*) from mail_content"), 4);
}

TEST(BodyBatch, AChineseAttachmentNameIsStoredEscaped) {
  MailAccount env;
  add_mail(env, "INBOX", {with_chinese_attachment()});
  sync_titles(env, "INBOX");
  const json::array entries = body_batch(env);
  ASSERT_EQ(entries.size(), 1u);
  const std::string stored = text(env.value("select attachments from mail_content"));
  EXPECT_EQ(text(entries[0].at("attachments")), stored) << "the entry carries the stored JSON text";
  EXPECT_NE(stored.find("\"name\": \"" + chinese_attachment_escaped + "\""), std::string::npos) << stored;
  const json::value list = json::parse(stored);
  ASSERT_EQ(list.as_array().size(), 1u);
  EXPECT_EQ(text(list.at(0).at("name")), chinese_attachment_name);
  EXPECT_TRUE(std::filesystem::is_regular_file(std::string(list.at(0).at("path").as_string())));
  EXPECT_EQ(list.at(0).at("size"), 5);
}

TEST(BodyBatch, OfflineEveryTitleFailsAlone) {
  MailAccount env;
  add_mail(env, "INBOX", numbered_messages(2));
  sync_titles(env, "INBOX");
  env.set_offline(true);
  EXPECT_TRUE(body_batch(env).empty());
  EXPECT_EQ(env.value("select count(*) from mail_title"), 2);
  EXPECT_EQ(env.value("select count(*) from mail_content"), 0);
  env.set_offline(false);
  EXPECT_EQ(uids_of(body_batch(env)), (std::vector<int64_t>{2, 1}));
}

// A body batch and readers of the same titles at once: one content record
// per title, whoever fetches it.
TEST(BodyBatch, ConcurrentFetchesOfOneTitleStoreOneRecord) {
  MailAccount env;
  add_mail(env, "INBOX", numbered_messages(8));
  sync_titles(env, "INBOX");
  std::vector<std::future<json::value>> calls;
  for (int round = 0; round < 2; ++round) {
    calls.push_back(std::async(std::launch::async, [&env] { return env.call("/back_get_mail_content"); }));
    for (int uid = 8; uid >= 1; --uid) {
      const std::string id = title_id_of(env, "INBOX", uid);
      calls.push_back(std::async(std::launch::async, [&env, id] { return env.call("/get_mail_content", {{"title_id", id}}); }));
    }
  }
  for (auto& c : calls) EXPECT_EQ(c.get().at("status"), 3);
  EXPECT_EQ(env.value("select count(*) from mail_content"), 8);
  EXPECT_EQ(env.value("select count(distinct title_id) from mail_content"), 8);
}

}  // namespace
