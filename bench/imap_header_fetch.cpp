// Header sync of a large folder in windows of 51, as the header batch runs
// it: through MailProxy::queryMailList, and in the same run the command
// sequences from a bare client on the same TLS transport that only waits for
// each tagged answer: SELECT before every window (what the batch used to
// send), NOOP before every window (what it sends while the folder stays
// selected), and nothing before the windows (the floor). Prints each leg as
// it finishes and the ratios; the aim is ours <= 1.2x the bare sequence of
// the same commands.
//
//   bench_imap_header_fetch [messages = 10000] [rounds = 3]
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bare_imap.h"
#include "harness/dovecot.h"
#include "harness/run_awaitable.h"
#include "serivces/account_manager.h"
#include "serivces/imap.h"
#include "serivces/mailproxy.h"

namespace {

using boost::asio::awaitable;
using clock_type = std::chrono::steady_clock;

constexpr int window = 51;

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

awaitable<double> proxy_run(std::uint16_t port, const std::string& user, int messages, std::size_t& records) {
  auto result = std::make_shared<ConnResult>(co_await boost::asio::this_coro::executor);
  loginImap(Account(-1, user, "secret", "", 0, "localhost", port, true, false, "example.test"), result);
  MailProxy proxy(co_await result->wait());
  auto start = clock_type::now();
  records = 0;
  for (int first = 1; first <= messages; first += window) {
    auto batch = co_await proxy.queryMailList("INBOX", static_cast<std::uint64_t>(first),
                                              static_cast<std::uint64_t>(first + window - 1));
    records += batch.size();
  }
  co_return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::stoi(argv[1]) : 10'000;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  auto& dovecot = mb::test::Dovecot::shared();
  const std::string user = dovecot.unique_user();
  const auto seed_start = clock_type::now();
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
  std::printf("header sync of %d messages in windows of %d (best of %d); seeded in %.1f s\n", messages, window,
              rounds, seconds_since(seed_start));
  std::fflush(stdout);

  const bench::window_start starts[] = {bench::window_start::select, bench::window_start::noop,
                                        bench::window_start::nothing};
  double bare[3] = {1e9, 1e9, 1e9};
  double ours = 1e9;
  std::size_t records = 0;
  {
    // The first pass over the folder fills the server's cache of the header
    // fields and the page cache; it would weigh on whichever leg came first.
    boost::asio::io_context io;
    const double warm = mb::test::run_awaitable(
        io, bench::bare_header_windows(dovecot.tls_port(), user, "secret", messages, window, starts[2]));
    std::printf("  (warm-up pass, not counted: %.3f s)\n", warm);
  }
  for (int round = 0; round < rounds; ++round) {
    boost::asio::io_context io;
    for (int i = 0; i < 3; ++i) {
      bare[i] = std::min(bare[i], mb::test::run_awaitable(io, bench::bare_header_windows(dovecot.tls_port(), user,
                                                                                         "secret", messages, window,
                                                                                         starts[i])));
      std::printf("  bare client, %-7s + 2 UID FETCH per window: %8.3f s\n", bench::window_start_name(starts[i]),
                  bare[i]);
      std::fflush(stdout);
    }
    ours = std::min(ours, mb::test::run_awaitable(io, proxy_run(dovecot.tls_port(), user, messages, records)));
    std::printf("  MailProxy::queryMailList (%zu records):     %8.3f s\n", records, ours);
    std::fflush(stdout);
  }
  std::printf("  ours / bare SELECT sequence: %.2fx\n", ours / bare[0]);
  std::printf("  ours / bare NOOP sequence:   %.2fx (target <= 1.2x of the same commands)\n", ours / bare[1]);
  std::printf("  per window: SELECT %.2f ms, NOOP %.2f ms (over the bare fetches alone)\n",
              (bare[0] - bare[2]) * 1000.0 * window / messages, (bare[1] - bare[2]) * 1000.0 * window / messages);
  return 0;
}
