#pragma once
// Small messages for the mail route tests, CRLF line ends throughout.
#include <string>
#include <vector>

#include "harness/mail_account.h"

namespace mb_test {

// A plain message whose subject and Message-ID carry `n`.
inline std::string numbered_message(int n, const std::string& body = "hello\r\n") {
  return raw_message({"From: a@example.test", "To: b@example.test", "Subject: m" + std::to_string(n),
                      "Date: Tue, 15 Dec 2026 10:00:00 +0000", "Message-ID: <m" + std::to_string(n) + "@example.test>"},
                     body);
}

inline std::vector<std::string> numbered_messages(int count, int first = 1) {
  std::vector<std::string> messages;
  for (int i = first; i < first + count; ++i) messages.push_back(numbered_message(i, "body of m" + std::to_string(i) + "\r\n"));
  return messages;
}

// The name of the attachment in `with_chinese_attachment`, and its escaped
// form as the store's ASCII JSON writes it.
inline const std::string chinese_attachment_name = "报告.txt";
inline const std::string chinese_attachment_escaped = "\\u62a5\\u544a.txt";

// multipart/mixed: a text part and an attachment named 报告.txt in an RFC 2047
// encoded word, holding "hello".
inline std::string with_chinese_attachment() {
  return raw_message({"From: a@example.test", "To: b@example.test", "Subject: report",
                      "Date: Tue, 15 Dec 2026 10:00:00 +0000", "MIME-Version: 1.0",
                      "Content-Type: multipart/mixed; boundary=\"b1\""},
                     "--b1\r\n"
                     "Content-Type: text/plain; charset=utf-8\r\n\r\n"
                     "see attached\r\n"
                     "--b1\r\n"
                     "Content-Type: text/plain; charset=utf-8; name=\"=?UTF-8?B?5oql5ZGKLnR4dA==?=\"\r\n"
                     "Content-Disposition: attachment; filename=\"=?UTF-8?B?5oql5ZGKLnR4dA==?=\"\r\n"
                     "Content-Transfer-Encoding: base64\r\n\r\n"
                     "aGVsbG8=\r\n"
                     "--b1--\r\n");
}

// Appends to the folder, then selects it in the seeding session: the first
// session to see new mail takes its \Recent flag, and it should not be the
// service's.
inline void add_mail(MailAccount& env, const std::string& folder, const std::vector<std::string>& messages,
                     std::string_view flags = "") {
  env.seed().append(folder, messages, flags);
  env.seed().command("SELECT \"" + folder + "\"");
}

// Runs header batches of the folder until one stores nothing.
inline void sync_titles(const MailAccount& env, const std::string& folder) {
  for (int guard = 0; guard < 100; ++guard) {
    const boost::json::value v = env.call("/back_get_mail_title", {{"mail_box", folder}});
    if (!v.at("data").is_int64()) throw std::runtime_error("header batch failed: " + boost::json::serialize(v));
    if (v.at("data").as_int64() == 0) return;
  }
  throw std::runtime_error("header batches never ended");
}

// The id of the stored title with that UID in that folder, as text.
inline std::string title_id_of(const MailAccount& env, const std::string& folder, int uid) {
  const boost::json::array rows = env.rows("select id from mail_title where mail_box = '" + folder +
                                           "' and uuid = " + std::to_string(uid));
  if (rows.size() != 1) throw std::runtime_error("no single title for that UID");
  return std::to_string(rows[0].as_array()[0].as_int64());
}

// A stored text, or the JSON of anything else (so null shows as null).
inline std::string text(const boost::json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : boost::json::serialize(v);
}

inline std::vector<std::string> keys_of(const boost::json::value& record) {
  std::vector<std::string> keys;
  for (const auto& kv : record.as_object()) keys.emplace_back(kv.key());
  return keys;
}

}  // namespace mb_test
