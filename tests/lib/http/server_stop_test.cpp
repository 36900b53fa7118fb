// The HTTP server once it stops accepting (the service's graceful stop waits
// for the requests under way, then closes the store): a request under way
// finishes with its reply, and one read afterwards on a connection already
// open is refused, never started.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "async/one_shot.h"
#include "http/server.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A blocking client connection of the test's own.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
      throw std::runtime_error("cannot connect to the test server");
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(const std::string& path) {
    const std::string text = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("cannot send");
  }

  // One whole response (head and a body of Content-Length bytes).
  std::string response() {
    std::string got;
    char buf[4096];
    for (;;) {
      const size_t head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const size_t at = got.find("Content-Length: ");
        const size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
        if (got.size() >= head_end + 4 + length) return got.substr(0, head_end + 4 + length);
      }
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
};

TEST(ServerStop, ARequestUnderWayFinishesAndOneReadAfterTheStopIsRefused) {
  asio::io_context ioc;
  mb::async::one_shot release(ioc.get_executor());
  int started = 0;
  mb::http::server server(ioc, "127.0.0.1", 0, [&](mb::http::request req) -> asio::awaitable<mb::http::response> {
    ++started;
    if (req.path == "/slow") co_await release.wait();
    co_return mb::http::response{200, {}, "done " + req.path};
  });
  server.start();
  // The loop stays up for the test's own posts once every connection has ended.
  auto keep_running = asio::make_work_guard(ioc);
  std::thread loop([&] { ioc.run(); });
  // Runs `f` on the loop and gives its result.
  auto on_loop = [&](auto f) {
    std::packaged_task<decltype(f())()> task(f);
    auto result = task.get_future();
    asio::post(ioc, std::move(task));
    return result.get();
  };

  Client under_way(server.port());
  under_way.send("/slow");
  Client idle(server.port());
  idle.send("/fast");
  EXPECT_NE(idle.response().find("done /fast"), std::string::npos) << "the idle connection was served before";
  for (int i = 0; i < 1000 && on_loop([&] { return server.requests_in_flight(); }) != 1; ++i)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(on_loop([&] { return server.requests_in_flight(); }), 1u);

  on_loop([&] {
    server.stop_accepting();
    return 0;
  });
  idle.send("/fast");
  const std::string refused = idle.response();
  EXPECT_NE(refused.find("503"), std::string::npos) << refused;
  EXPECT_NE(refused.find("the service is stopping"), std::string::npos) << refused;

  on_loop([&] {
    release.fire();
    return 0;
  });
  const std::string finished = under_way.response();
  EXPECT_NE(finished.find("200"), std::string::npos) << finished;
  EXPECT_NE(finished.find("done /slow"), std::string::npos) << finished;
  EXPECT_EQ(on_loop([&] { return started; }), 2) << "the request read after the stop never reached the handler";
  EXPECT_EQ(on_loop([&] { return server.requests_in_flight(); }), 0u);

  ioc.stop();
  loop.join();
}

}  // namespace
