// kill -9 in the middle of synchronising: after every restart the store file
// passes SQLite's integrity check, and resuming ends with every message
// stored exactly once and every attachment file whole.
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fault_support.h"
#include "harness/dovecot.h"
#include "harness/mail_account.h"
#include "harness/mail_fixtures.h"
#include "harness/service.h"
#include "harness/store_file.h"
#include "harness/temp_dir.h"
#include "harness/wait_until.h"
#include "text/base64.h"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace mb_test;
using namespace std::chrono_literals;

const char* const synced = "单次同步完成";
constexpr std::size_t attachment_size = 48 * 1024;

// Every tenth message carries an attachment of `attachment_size` bytes, so
// a file cut short by a crash would show in its size.
std::string crash_message(int n) {
  if (n % 10 != 0) return numbered_message(n, "body of m" + std::to_string(n) + "\r\n");
  std::string data(attachment_size, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(n)) & 0xff);
  std::string encoded = mb::text::base64_encode(data);
  std::string wrapped;
  for (std::size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\r\n";
  return raw_message({"From: a@example.test", "To: b@example.test", "Subject: m" + std::to_string(n),
                      "Date: Tue, 15 Dec 2026 10:00:00 +0000", "MIME-Version: 1.0",
                      "Content-Type: multipart/mixed; boundary=\"b1\""},
                     "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nbody of m" + std::to_string(n) +
                         "\r\n--b1\r\nContent-Type: application/octet-stream\r\n"
                         "Content-Disposition: attachment; filename=\"a" + std::to_string(n) + ".bin\"\r\n"
                         "Content-Transfer-Encoding: base64\r\n\r\n" + wrapped + "--b1--\r\n");
}

// The service on a user folder that outlives it, restarted after each kill.
class CrashingService {
 public:
  CrashingService() : user_(server_.unique_user(password_)) {}

  void start() {
    ServiceOptions options;
    options.user_dir = dir_.path().string();
    svc_ = std::make_unique<Service>(options);
    port_ = svc_->port();
  }

  // The first start adds the account; later ones register it from the store.
  void add_account() {
    json::object setting{{"imap_server_host", "localhost"}, {"imap_server_port", server_.plain_port()},
                         {"smtp_server_host", "localhost"}, {"smtp_server_port", 2525},
                         {"exchange_server", 0},            {"enable_starttls", 0}};
    const json::object v = one_envelope(svc_->port(), "/auth_login",
                                        {{"account", user_}, {"userid", "7"}, {"pwd", password_},
                                         {"mail_setting", json::serialize(setting)}});
    ASSERT_EQ(v.at("errmsg"), "login imap server success") << v;
  }
  void register_accounts() {
    const json::object v = one_envelope(svc_->port(), "/login", {{"outline", "0"}, {"mail_user_id", "7"}});
    ASSERT_EQ(v.at("status"), 1) << v;
  }

  void kill9() {
    ::kill(svc_->pid(), SIGKILL);
    svc_.reset();  // reaps it
  }

  json::object call(const std::string& route, const Fields& fields = {}) const {
    Fields all{{"mail_account_name", user_}};
    all.insert(all.end(), fields.begin(), fields.end());
    // The driver thread calls while the main thread kills and restarts, so
    // it reads the port alone, never the service object being replaced.
    return one_envelope(port_.load(), route, all, 60s);
  }

  std::string db_path() const { return dir_.file("db400.db3"); }
  std::string atth_path() const { return dir_.file("attachment"); }
  json::value value(const std::string& sql) const { return store_value(db_path(), sql); }
  mb::test::Dovecot& server() { return server_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }

 private:
  mb::test::Dovecot& server_ = mb::test::Dovecot::shared();
  std::string password_ = "crash-secret";
  std::string user_;
  TempDir dir_{"mb-crash"};
  std::unique_ptr<Service> svc_;
  std::atomic<uint16_t> port_{0};
};

// Runs batches of `route` until one stores nothing, adding what each batch
// stored to `progress`; true when they ended, false when the service died
// under them.
bool run_batches(const CrashingService& s, const std::string& route, const Fields& fields,
                 std::atomic<int>& progress) {
  try {
    for (;;) {
      const json::object v = s.call(route, fields);
      if (v.at("errmsg") != synced) return false;
      const json::value& data = v.at("data");
      const auto stored = data.is_int64() ? data.as_int64() : static_cast<std::int64_t>(data.as_array().size());
      if (stored == 0) return true;
      progress += static_cast<int>(stored);
    }
  } catch (const std::exception&) {
    return false;  // the kill closed the connection
  }
}

struct Phase {
  std::string route;
  Fields fields;
  int messages;  // how many the phase stores in all
};

// Kills the service `kills` times while `phase` runs, checking the store
// after each; then lets the phase run to its end. The kills are spread over
// the phase by its progress, not by time: a sync fast enough to end within a
// fixed delay would otherwise take most kills while idle. Each falls a
// random moment after its point of progress, usually inside a batch. Gives
// how many kills came while batches were still running.
int crash_through(CrashingService& s, const Phase& phase, int kills, std::mt19937& rng) {
  std::uniform_int_distribution<int> jitter(0, std::max(1, phase.messages / (2 * (kills + 2))));
  // Within a batch or two: a header window of this size takes a few
  // milliseconds, so a longer delay after the last point could outlast the
  // whole rest of the phase and find it over.
  std::uniform_int_distribution<int> delay_us(0, 5000);
  std::atomic<int> progress{0};
  int in_flight = 0;
  for (int k = 0; k < kills; ++k) {
    // Points short of the end by more than the batches cut short can have
    // stored unreported, so the phase is still running when each is reached.
    const int point = std::max(0, phase.messages * (k + 1) / (kills + 2) - jitter(rng));
    std::atomic<bool> ended{false};
    std::thread driver([&] { ended = run_batches(s, phase.route, phase.fields, progress); });
    // A fine poll: a header batch takes a few milliseconds.
    wait_until([&] { return ended || progress >= point; }, 120s, 1ms);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    if (!ended) ++in_flight;
    s.kill9();
    driver.join();
    EXPECT_EQ(s.value("pragma integrity_check"), "ok") << "after kill " << k;
    s.start();
    s.register_accounts();
  }
  EXPECT_TRUE(run_batches(s, phase.route, phase.fields, progress)) << phase.route << " did not finish after the kills";
  return in_flight;
}

TEST(Crashes, KillsDuringHeaderAndBodySyncLoseAndDuplicateNothing) {
  const int messages = long_tests() ? 10000 : 600;
  const int kills = long_tests() ? 10 : 3;  // per phase: headers, then bodies
  std::mt19937 rng(mb_test::fault_seed());
  CrashingService s;
  {
    std::vector<std::string> all;
    for (int i = 1; i <= messages; ++i) all.push_back(crash_message(i));
    mb::test::ImapSeeder seeder(s.server().plain_port(), s.user(), s.password());
    seeder.append("INBOX", all);
    seeder.command("SELECT INBOX");
  }
  s.start();
  s.add_account();

  const int header_hits = crash_through(s, {"/back_get_mail_title", {{"mail_box", "INBOX"}}, messages}, kills, rng);
  EXPECT_EQ(header_hits, kills) << "kills that found the header sync over";
  EXPECT_EQ(s.value("select count(*) from mail_title"), messages);
  EXPECT_EQ(s.value("select count(distinct uuid) from mail_title"), messages);
  EXPECT_EQ(s.value("select count(*) from mail_title where subject <> 'm' || uuid"), 0);

  const int body_hits = crash_through(s, {"/back_get_mail_content", {}, messages}, kills, rng);
  EXPECT_EQ(body_hits, kills) << "kills that found the body sync over";
  EXPECT_EQ(s.value("select count(*) from mail_content"), messages);
  EXPECT_EQ(s.value("select count(distinct title_id) from mail_content"), messages);
  EXPECT_EQ(s.value("select count(*) from mail_content c join mail_title t on t.id = c.title_id "
                    "where instr(c.plain, 'body of m' || t.uuid) = 0"),
            0);

  // Every attachment record names a whole file, and no whole-looking name in
  // the folder holds a short one.
  const json::array rows = store_rows(s.db_path(), "select attachments from mail_content where attachments <> '[]'");
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(messages / 10));
  for (const auto& row : rows) {
    const json::value list = json::parse(row.as_array()[0].as_string());
    ASSERT_EQ(list.as_array().size(), 1u) << list;
    const json::object& record = list.as_array()[0].as_object();
    const std::string path(record.at("path").as_string());
    EXPECT_EQ(record.at("size"), attachment_size) << path;
    EXPECT_EQ(fs::file_size(path), attachment_size) << path;
  }
  int files = 0, leftovers = 0;
  for (const auto& entry : fs::directory_iterator(s.atth_path())) {
    if (entry.path().filename().string().front() == '.') {
      ++leftovers;
      continue;
    }
    ++files;
    EXPECT_EQ(entry.file_size(), attachment_size) << entry.path();
  }
  std::printf("%d messages; %d kills in header sync (%d while it ran), %d in body sync (%d while it ran); "
              "%d attachment files, %d temporary leftovers\n",
              messages, kills, header_hits, kills, body_hits, files, leftovers);
}

}  // namespace
