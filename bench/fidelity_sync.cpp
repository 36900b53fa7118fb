// The service's side of the fidelity check (scripts/fidelity.py): a folder of
// messages goes into INBOX of a private Dovecot on 127.0.0.1 and through the
// real binary over HTTP the way the client drives it (/back_get_mail_title
// until the count is 0, /back_get_mail_content until a batch stores nothing);
// then what the store holds for each message is written as JSON.
//
//   bench_fidelity_sync MESSAGE_FOLDER OUT_JSON
//
// Every regular file of MESSAGE_FOLDER is one message as IMAP carries it (CRLF
// line ends), appended in the order of the sorted file names. OUT_JSON gets
//   {"rejected": [file, ...],              // refused by the server's APPEND
//    "messages": [{"file", "subject", "from", "to", "plain", "html",
//                  "attachments": [name, ...]}, ...]}
// with null for what the service did not store. MB_BINARY chooses an older
// build of mailbackend, for figures before a change.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "harness/mail_account.h"

namespace {

namespace json = boost::json;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Appends `files` in order; a batch the server refuses is retried one message
// at a time so that one message it will not take costs only itself. Gives the
// files that went in, in UID order.
std::vector<std::string> append_all(mb::test::ImapSeeder& seeder, const std::vector<std::filesystem::path>& files,
                                    json::array& rejected) {
  std::vector<std::string> appended;
  const size_t batch = 200;
  for (size_t at = 0; at < files.size(); at += batch) {
    std::vector<std::filesystem::path> slice(files.begin() + static_cast<std::ptrdiff_t>(at),
                                             files.begin() + static_cast<std::ptrdiff_t>(std::min(files.size(), at + batch)));
    std::vector<std::string> texts;
    for (const auto& f : slice) texts.push_back(read_file(f));
    try {
      seeder.append("INBOX", texts);
      for (const auto& f : slice) appended.push_back(f.filename().string());
      continue;
    } catch (const std::exception&) {
    }
    for (size_t i = 0; i < slice.size(); ++i) {
      try {
        seeder.append("INBOX", {texts[i]});
        appended.push_back(slice[i].filename().string());
      } catch (const std::exception& e) {
        rejected.emplace_back(slice[i].filename().string());
        std::fprintf(stderr, "%s refused: %s\n", slice[i].filename().c_str(), e.what());
      }
    }
  }
  return appended;
}

json::value text_or_null(const json::value& v) { return v.is_string() ? v : json::value(nullptr); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s MESSAGE_FOLDER OUT_JSON\n", argv[0]);
    return 2;
  }
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(argv[1]))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());

  mb_test::ServiceOptions service;
  if (const char* binary = std::getenv("MB_BINARY")) service.binary = binary;
  mb_test::MailAccount env({}, nullptr, 0, service);

  json::array rejected;
  const std::vector<std::string> appended = append_all(env.seed(), files, rejected);
  std::vector<std::uint32_t> uids = env.seed().uids("INBOX");
  std::sort(uids.begin(), uids.end());
  if (uids.size() != appended.size()) {
    std::fprintf(stderr, "the server holds %zu messages, %zu were appended\n", uids.size(), appended.size());
    return 1;
  }
  std::map<std::int64_t, std::string> file_of_uid;
  for (size_t i = 0; i < uids.size(); ++i) file_of_uid[uids[i]] = appended[i];

  for (;;) {
    const json::value v = env.call("/back_get_mail_title", {{"mail_box", "INBOX"}});
    if (!v.at("data").is_int64() || v.at("data").as_int64() == 0) break;
  }
  for (size_t done = 0;;) {
    const json::value v = env.call("/back_get_mail_content");
    if (!v.at("data").is_array() || v.at("data").as_array().empty()) break;
    done += v.at("data").as_array().size();
    if (done % 400 < 4) std::fprintf(stderr, "bodies: %zu of %zu\n", done, appended.size());
  }

  std::map<std::int64_t, json::object> by_title;
  for (const auto& row : env.rows("select id, uuid, subject, \"from\", \"to\" from mail_title")) {
    const json::array& r = row.as_array();
    json::object m;
    m["file"] = file_of_uid[r.at(1).to_number<std::int64_t>()];
    m["subject"] = text_or_null(r.at(2));
    m["from"] = text_or_null(r.at(3));
    m["to"] = text_or_null(r.at(4));
    m["plain"] = nullptr;
    m["html"] = nullptr;
    m["attachments"] = nullptr;
    by_title[r.at(0).to_number<std::int64_t>()] = std::move(m);
  }
  for (const auto& row : env.rows("select title_id, plain, html, attachments from mail_content")) {
    const json::array& r = row.as_array();
    auto it = by_title.find(r.at(0).to_number<std::int64_t>());
    if (it == by_title.end()) continue;
    json::object& m = it->second;
    m["plain"] = text_or_null(r.at(1));
    m["html"] = text_or_null(r.at(2));
    json::array names;
    if (r.at(3).is_string()) {
      try {
        const json::value list = json::parse(r.at(3).as_string());
        for (const auto& a : list.as_array()) names.push_back(a.at("name"));
      } catch (const std::exception& e) {
        names.emplace_back(std::string("(attachment list unreadable: ") + e.what() + ")");
      }
    }
    m["attachments"] = std::move(names);
  }
  json::object out;
  out["rejected"] = std::move(rejected);
  json::array messages;
  for (auto& [id, m] : by_title) messages.push_back(std::move(m));
  out["messages"] = std::move(messages);
  std::ofstream(argv[2], std::ios::binary) << json::serialize(out);
  return 0;
}
