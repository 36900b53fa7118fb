// Header sync of a 10,000-message folder in windows of 51, as the header
// batch runs it: through MailProxy::queryMailList, and the same commands from
// a bare client on the same TLS transport that only waits for each tagged
// answer. Prints both times and their ratio; the aim is ours <= 1.2x bare.
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "harness/dovecot.h"
#include "harness/run_awaitable.h"
#include "net/stream.h"
#include "serivces/account_manager.h"
#include "serivces/imap.h"
#include "serivces/mailproxy.h"

namespace {

using boost::asio::awaitable;
using clock_type = std::chrono::steady_clock;

constexpr int messages = 10'000;
constexpr int window = 51;
const char* const fields = "BODY.PEEK[HEADER.FIELDS (message-id from to subject date cc bcc)]";

// Sends one command and reads until its tagged line; nothing is parsed.
awaitable<std::size_t> bare_command(mb::net::stream& s, int& tag, const std::string& text,
                                    std::string& buf) {
  std::string t = "B" + std::to_string(++tag);
  co_await s.write(t + " " + text + "\r\n");
  const std::string done = "\r\n" + t + " ";
  buf.clear();
  char chunk[65536];
  std::size_t scanned = 0;
  for (;;) {
    std::size_t n = co_await s.read_some(chunk, sizeof chunk);
    buf.append(chunk, n);
    std::size_t from = scanned > done.size() ? scanned - done.size() : 0;
    auto at = buf.find(done, from);
    if (at == std::string::npos && buf.compare(0, done.size() - 2, done.substr(2)) == 0) at = 0;
    if (at != std::string::npos && buf.find("\r\n", at + 2) != std::string::npos) co_return buf.size();
    scanned = buf.size();
  }
}

awaitable<double> bare_run(std::uint16_t port, const std::string& user) {
  auto s = co_await mb::net::stream::connect("localhost", port, mb::net::security::tls);
  std::string buf;
  char greeting[4096];
  co_await s->read_some(greeting, sizeof greeting);
  int tag = 0;
  co_await bare_command(*s, tag, "LOGIN \"" + user + "\" \"secret\"", buf);
  auto start = clock_type::now();
  for (int first = 1; first <= messages; first += window) {
    std::string set = std::to_string(first) + ":" + std::to_string(first + window - 1);
    co_await bare_command(*s, tag, "SELECT INBOX", buf);
    co_await bare_command(*s, tag, "UID FETCH " + set + " " + fields, buf);
    co_await bare_command(*s, tag, "UID FETCH " + set + " (FLAGS)", buf);
  }
  co_return std::chrono::duration<double>(clock_type::now() - start).count();
}

awaitable<double> proxy_run(std::uint16_t port, const std::string& user, std::size_t& records) {
  auto result = std::make_shared<ConnResult>(co_await boost::asio::this_coro::executor);
  loginImap(Account(-1, user, "secret", "", 0, "localhost", port, true, false, "example.test"),
            result);
  MailProxy proxy(co_await result->wait());
  auto start = clock_type::now();
  records = 0;
  for (int first = 1; first <= messages; first += window) {
    auto batch = co_await proxy.queryMailList("INBOX", static_cast<std::uint64_t>(first),
                                              static_cast<std::uint64_t>(first + window - 1));
    records += batch.size();
  }
  co_return std::chrono::duration<double>(clock_type::now() - start).count();
}

}  // namespace

int main() {
  auto& dovecot = mb::test::Dovecot::shared();
  std::string user = dovecot.unique_user();
  {
    mb::test::ImapSeeder seeder(dovecot.plain_port(), user, "secret");
    std::vector<std::string> batch;
    for (int i = 0; i < messages; ++i)
      batch.push_back(mb::test::make_message(
          "Sender " + std::to_string(i % 97) + " <s" + std::to_string(i % 97) + "@example.test>",
          i % 3 == 0 ? "=?UTF-8?B?5Lit5paH5qCH6aKY?= " + std::to_string(i) : "Subject " + std::to_string(i),
          "body " + std::to_string(i) + "\r\n"));
    seeder.append("INBOX", batch);
    seeder.command("SELECT INBOX");  // takes \Recent away, as a long-lived mailbox has
  }
  double best_bare = 1e9, best_ours = 1e9;
  std::size_t records = 0;
  for (int round = 0; round < 3; ++round) {
    boost::asio::io_context io;
    best_bare = std::min(best_bare, mb::test::run_awaitable(io, bare_run(dovecot.tls_port(), user)));
    best_ours = std::min(best_ours, mb::test::run_awaitable(io, proxy_run(dovecot.tls_port(), user, records)));
  }
  std::printf("header sync of %d messages in windows of %d (best of 3)\n", messages, window);
  std::printf("  bare client (same commands, no parsing): %.3f s\n", best_bare);
  std::printf("  MailProxy::queryMailList (%zu records):   %.3f s\n", records, best_ours);
  std::printf("  ratio ours / bare: %.2fx (target <= 1.2x)\n", best_ours / best_bare);
  return 0;
}
