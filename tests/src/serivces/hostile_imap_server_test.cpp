// A server that answers one FETCH without end: many literals in one
// response, many huge responses, a line that never ends. Only that command
// may fail; the connection is given up and the account's next request works
// on a new one. The process's peak memory and the time of each case are
// printed for the notes; the bounds themselves are the benchmarks' concern.
// The same server sending a flood while nothing is asked must not grow the
// process past a generous bound: there nothing fails but the connection.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "harness/loopback.h"
#include "harness/process_usage.h"
#include "harness/run_awaitable.h"
#include "imap/connection.h"
#include "serivces/account_manager.h"
#include "serivces/mailproxy.h"

namespace {

using boost::asio::awaitable;

// Writes the whole text; false once the client has gone.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Plays a small well-behaved IMAP server, except that `UID FETCH 7` gets
// what `flood` writes, and `UID FETCH 9`, once answered, is followed by what
// `idle_flood` writes while the client asks nothing. Serves any number of
// connections, one at a time.
class HostileServer {
 public:
  using flood_writer = std::function<bool(int fd)>;  // false: the client went away

  explicit HostileServer(flood_writer flood, flood_writer idle_flood = nullptr)
      : flood_(std::move(flood)), idle_flood_(std::move(idle_flood)) {
    const mb::test::LoopbackListener listener = mb::test::listen_on_loopback(8);
    listen_fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~HostileServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      ++connections_;
      converse(fd);
      ::close(fd);
    }
  }

  void converse(int fd) {
    if (!write_all(fd, "* OK [CAPABILITY IMAP4rev1 UIDPLUS] hostile\r\n")) return;
    std::string pending;
    char buf[4096];
    for (;;) {
      const auto lf = pending.find('\n');
      if (lf == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        pending.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      const std::string line = pending.substr(0, lf);
      pending.erase(0, lf + 1);
      const std::string tag = line.substr(0, line.find(' '));
      const std::string command = line.substr(tag.size() + 1);
      std::string answer;
      if (command.rfind("SELECT", 0) == 0) {
        answer = "* 2 EXISTS\r\n* OK [UIDVALIDITY 1] ok\r\n" + tag + " OK [READ-WRITE] selected\r\n";
      } else if (command.rfind("UID FETCH 7 ", 0) == 0) {
        if (!flood_(fd)) return;
        answer = tag + " OK fetched\r\n";
      } else if (command.rfind("UID FETCH 8 ", 0) == 0 || command.rfind("UID FETCH 9 ", 0) == 0) {
        const std::string uid = command.substr(10, 1);
        const std::string body = "Subject: fine\r\n\r\nhello\r\n";
        answer = "* 2 FETCH (UID " + uid + " BODY[] {" + std::to_string(body.size()) + "}\r\n" + body + ")\r\n" +
                 tag + " OK fetched\r\n";
        if (uid == "9" && idle_flood_) {
          if (!write_all(fd, answer) || !idle_flood_(fd)) return;
          continue;
        }
      } else {
        answer = tag + " OK done\r\n";
      }
      if (!write_all(fd, answer)) return;
    }
  }

  flood_writer flood_;
  flood_writer idle_flood_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> connections_{0};
};

constexpr std::size_t MiB = 1024 * 1024;

// Resets the process's peak resident size, so each case reads its own.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Case {
  const char* name;
  HostileServer::flood_writer flood;
  const char* failure_says;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"3,000 literals of 64 KiB in one response",
       [](int fd) {
         const std::string chunk(64 * 1024, 'x');
         if (!write_all(fd, "* 1 FETCH (UID 7")) return false;
         for (int i = 0; i < 3000; ++i)
           if (!write_all(fd, " X-PART" + std::to_string(i) + " {" + std::to_string(chunk.size()) + "}\r\n") ||
               !write_all(fd, chunk))
             return false;
         return write_all(fd, ")\r\n");
       },
       "answer to UID FETCH over its budget of 134217728 bytes"},
      {"100 FETCH responses of 60 MiB for one UID",
       [](int fd) {
         const std::string chunk(MiB, 'y');
         for (int i = 0; i < 100; ++i) {
           if (!write_all(fd, "* 1 FETCH (UID 7 BODY[] {" + std::to_string(60 * MiB) + "}\r\n")) return false;
           for (int k = 0; k < 60; ++k)
             if (!write_all(fd, chunk)) return false;
           if (!write_all(fd, ")\r\n")) return false;
         }
         return true;
       },
       "answer to UID FETCH over its budget of 134217728 bytes"},
      {"a line of 16 MiB and more, in small pieces",
       [](int fd) {
         if (!write_all(fd, "* 1 FETCH (UID 7 X-NAME \"")) return false;
         const std::string piece(512, 'z');
         for (std::size_t sent = 0; sent < 17 * MiB; sent += piece.size())
           if (!write_all(fd, piece)) return false;
         return write_all(fd, "\")\r\n");
       },
       "malformed server response: response line longer than 16777216 bytes"},
  };
  return table;
}

TEST(HostileImapServer, OnlyTheFloodedCommandFailsAndTheNextRequestWorks) {
  config::set_allow_plain_login(true);  // the hostile peer speaks no TLS
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    HostileServer server(c.flood);
    // Declared before the account: the account's connection and its timers
    // are gone before the loop they belong to.
    boost::asio::io_context io;
    auto account = std::make_shared<Account>(1, "u@hostile.test", "pw", "", 0, "127.0.0.1", server.port(), false,
                                             false, "hostile.test");
    std::string failure;
    std::string next_subject_line;
    reset_peak_memory();
    const auto started = std::chrono::steady_clock::now();
    mb::test::run_awaitable(io, [&]() -> awaitable<void> {
      auto proxy = co_await account->get_mail_proxy();
      try {
        co_await proxy->queryMailDetail("INBOX", 7);
      } catch (const mb::imap::command_error& e) {
        failure = e.what();
      }
      // The account logs in again on its own; the next request gets the
      // new connection.
      auto next = co_await account->get_mail_proxy();
      const auto detail = co_await next->queryMailDetail("INBOX", 8);
      const std::string body(detail.at("2").at("RFC822").as_string());
      next_subject_line = body.substr(0, body.find('\r'));
    }());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long peak_kib = mb_test::proc_status_kib(::getpid(), "VmHWM");
    std::printf("[ figures  ] %s: %.2f s, peak memory %ld MiB\n", c.name, seconds, peak_kib / 1024);
    EXPECT_EQ(failure, c.failure_says);
    EXPECT_EQ(next_subject_line, "Subject: fine");
    EXPECT_EQ(server.connections(), 2);
  }
}

}  // namespace

namespace {

// The allocator of AddressSanitizer keeps freed memory resident in its
// quarantine, so there the peak says nothing about what the reader holds.
// (g++ names AddressSanitizer with a macro, clang with a feature test.)
#if defined(__SANITIZE_ADDRESS__)
#define MB_UNDER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MB_UNDER_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(MB_UNDER_ADDRESS_SANITIZER)
constexpr bool resident_memory_means_live_memory = false;
#else
constexpr bool resident_memory_means_live_memory = true;
#endif

struct IdleCase {
  const char* name;
  HostileServer::flood_writer idle_flood;
};

const std::vector<IdleCase>& idle_cases() {
  static const std::vector<IdleCase> table = {
      {"one response of 300 MiB in literals of 1 MiB",
       [](int fd) {
         const std::string chunk(MiB, 'x');
         if (!write_all(fd, "* 1 FETCH (UID 9")) return false;
         for (int i = 0; i < 300; ++i)
           if (!write_all(fd, " X-PART" + std::to_string(i) + " {" + std::to_string(MiB) + "}\r\n") ||
               !write_all(fd, chunk))
             return false;
         return write_all(fd, ")\r\n");
       }},
      {"one response of 300 MiB in literals of 64 KiB",
       [](int fd) {
         const std::string chunk(64 * 1024, 'w');
         if (!write_all(fd, "* 1 FETCH (UID 9")) return false;
         for (int i = 0; i < 300 * 16; ++i)
           if (!write_all(fd, " X {65536}\r\n") || !write_all(fd, chunk)) return false;
         return write_all(fd, ")\r\n");
       }},
      {"a line of 16 MiB of ()",
       [](int fd) {
         const std::string head = "* 1 FETCH (UID 9 X-LISTS (";
         const std::string tail = "))\r\n";
         std::string pairs;
         for (int i = 0; i < 256; ++i) pairs += "()";
         std::size_t left = 16 * MiB - head.size() - tail.size();
         if (!write_all(fd, head)) return false;
         for (; left >= pairs.size(); left -= pairs.size())
           if (!write_all(fd, pairs)) return false;
         return write_all(fd, tail);
       }},
  };
  return table;
}

TEST(HostileImapServer, AFloodWhileNothingIsAskedCostsOnlyTheConnection) {
  config::set_allow_plain_login(true);  // the hostile peer speaks no TLS
  for (const auto& c : idle_cases()) {
    SCOPED_TRACE(c.name);
    HostileServer server([](int) { return true; }, c.idle_flood);
    boost::asio::io_context io;
    auto account = std::make_shared<Account>(1, "u@hostile.test", "pw", "", 0, "127.0.0.1", server.port(), false,
                                             false, "hostile.test");
    std::string next_subject_line;
    reset_peak_memory();
    const auto started = std::chrono::steady_clock::now();
    mb::test::run_awaitable(io, [&]() -> awaitable<void> {
      auto proxy = co_await account->get_mail_proxy();
      co_await proxy->queryMailDetail("INBOX", 9);
      // Nothing is asked now; the account gives the flooded connection up
      // and logs in again on its own.
      boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (server.connections() < 2 && std::chrono::steady_clock::now() < deadline) {
        tick.expires_after(std::chrono::milliseconds(20));
        co_await tick.async_wait(boost::asio::use_awaitable);
      }
      auto next = co_await account->get_mail_proxy();
      const auto detail = co_await next->queryMailDetail("INBOX", 8);
      const std::string body(detail.at("2").at("RFC822").as_string());
      next_subject_line = body.substr(0, body.find('\r'));
    }());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long peak_mib = mb_test::proc_status_kib(::getpid(), "VmHWM") / 1024;
    std::printf("[ figures  ] while idle, %s: %.2f s, peak memory %ld MiB\n", c.name, seconds, peak_mib);
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(next_subject_line, "Subject: fine");
    if (resident_memory_means_live_memory) {
      EXPECT_LT(peak_mib, 200);
    }
  }
}

}  // namespace
