// Hostile and broken HTTP from clients: every request is answered or refused
// cleanly, and /test keeps being served throughout, also while thousands of
// idle connections are open and while they have used up every descriptor
// the service may hold.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "fault_support.h"
#include "harness/fault_proxy.h"
#include "harness/loopback.h"
#include "harness/service.h"

namespace {

namespace json = boost::json;
using namespace mb_test;
using namespace std::chrono_literals;

// /test within a short deadline, on a connection of its own.
void expect_test_served(const Service& svc, const std::string& when) {
  try {
    EXPECT_EQ(one_envelope(svc.port(), "/test", {}, 5s).at("data"), "ceshi") << when;
  } catch (const std::exception& e) {
    ADD_FAILURE() << when << ": /test not served: " << e.what();
  }
}

std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

struct RawCase {
  const char* name;
  std::string request;  // sent as is
  std::string status;   // the expected status line
  std::string body;     // a piece of the body that must be there (empty: any)
};

std::string post(const std::string& target, const std::string& content_type, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"; }

const std::string ok = "HTTP/1.1 200 OK";
const std::string missing_id = R"({"status": 0, "errmsg": "argument 'id' is necessary", "data": null})";

TEST(HostileHttp, BrokenRequestsAreAnsweredOrRefusedCleanly) {
  Service svc;
  const std::string form = "application/x-www-form-urlencoded";
  const std::string multipart = "multipart/form-data; boundary=XyZ";
  const std::vector<RawCase> cases = {
      {"declared body over the limit", "POST /test HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 67108865\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", ""},
      {"multipart without its closing delimiter",
       post("/del_setting", multipart, "--XyZ\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n1\r\n"), ok, missing_id},
      {"multipart part without a header end",
       post("/del_setting", multipart, "--XyZ\r\nContent-Disposition: form-data; name=\"id\"\r\n1\r\n--XyZ--\r\n"), ok,
       missing_id},
      {"multipart without a boundary", post("/del_setting", "multipart/form-data", "--XyZ\r\n\r\n--XyZ--\r\n"), ok,
       missing_id},
      {"multipart with a boundary of 300 bytes",
       post("/del_setting", "multipart/form-data; boundary=" + std::string(300, 'b'), "id=1"), ok, missing_id},
      {"percent escape cut short in a name", get("/del_setting?id%=1"), ok, missing_id},
      {"percent escape with no hex digits in a name", get("/del_setting?i%zz=1"), ok, missing_id},
      {"percent escape that makes the name", get("/del_setting?i%64=x"), ok, "{\"status\": 2"},
      {"lone percent as the whole query", get("/del_setting?%"), ok, missing_id},
      {"value not UTF-8 in the query", get("/get_setting?mail_account_name=%ff%fe"), ok, "{\"status\": 0, \"errmsg\": \""},
      {"value not UTF-8 in a form", post("/get_setting", form, "mail_account_name=a%c3%28"), ok,
       "{\"status\": 0, \"errmsg\": \""},
      {"value not UTF-8 in a multipart form",
       post("/get_setting", multipart,
            "--XyZ\r\nContent-Disposition: form-data; name=\"mail_account_name\"\r\n\r\n\xed\xa0\x80\r\n--XyZ--\r\n"),
       ok, "{\"status\": 0, \"errmsg\": \""},
      {"raw byte 0xff in the path", get("/te\xffst"), "HTTP/1.1 404 Not Found", ""},
      {"header block over the limit", "GET /test HTTP/1.1\r\nX: " + std::string(1100 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", ""},
      {"NUL in a header", std::string("GET /test HTTP/1.1\r\nX: a\0b\r\n\r\n", 30), "HTTP/1.1 400 Bad Request", ""},
      {"TLS hello on the plain port", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
       "HTTP/1.1 400 Bad Request", ""},
      {"bad chunk size", "POST /test HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 Bad Request", ""},
  };
  HttpClient client(svc.port());
  client.timeout = 10s;
  for (const RawCase& c : cases) {
    const std::string response = client.exchange(c.request);
    EXPECT_EQ(status_line(response), c.status) << c.name;
    EXPECT_EQ(occurrences(response, "HTTP/1.1 "), 1u) << c.name << ": one response only";
    if (!c.body.empty()) {
      EXPECT_NE(response.find(c.body), std::string::npos) << c.name << ":\n" << response;
    }
    expect_test_served(svc, c.name);
  }
  EXPECT_TRUE(svc.running());
}

// Requests pipelined on one kept-alive connection, the last one cut off
// halfway: one reply each for the whole ones, in order, and a refusal of the
// broken tail.
TEST(HostileHttp, PipelinedRequestsGetOneReplyEachInOrder) {
  Service svc;
  const std::string test = "GET /test HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string del = "GET /del_setting HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string response;
  {
    // The service keeps the connection open after the whole requests; the
    // client ends it by closing its sending side.
    const int fd = mb::test::connect_loopback(svc.port());
    ASSERT_GE(fd, 0);
    const std::string bytes = test + del + test + "GET /te";
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    ::shutdown(fd, SHUT_WR);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) response.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  }
  ASSERT_EQ(occurrences(response, "HTTP/1.1 "), 4u) << response;
  const std::size_t first = response.find("\"ceshi\"");
  const std::size_t second = response.find(missing_id);
  const std::size_t third = response.find("\"ceshi\"", first + 1);
  const std::size_t refusal = response.find("HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(first < second && second < third && third < refusal && refusal != std::string::npos) << response;
  expect_test_served(svc, "after the pipelined requests");
}

// A chunked body has no length to refuse up front; it is cut off at the limit.
TEST(HostileHttp, ChunkedBodyOverTheLimitIsRefused) {
  Service svc;
  const std::string chunk(1024 * 1024, 'a');
  std::string request = "POST /test HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 65; ++i) request += "100000\r\n" + chunk + "\r\n";
  request += "0\r\n\r\n";
  HttpClient client(svc.port());
  client.timeout = 20s;
  EXPECT_EQ(status_line(client.exchange(request)), "HTTP/1.1 413 Payload Too Large");
  expect_test_served(svc, "after the big body");
}

class IdleConnections {
 public:
  // Opens `count` connections; every other one sends half a request line.
  IdleConnections(uint16_t port, int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = mb::test::connect_loopback(port);
      if (fd < 0) throw std::runtime_error("cannot connect after " + std::to_string(i) + " connections");
      if (i % 2 == 1) [[maybe_unused]] auto n = ::send(fd, "GET /te", 7, MSG_NOSIGNAL);
      fds_.push_back(fd);
    }
  }
  ~IdleConnections() { close_all(); }
  void close_all() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

// Leaves room for `extra` more descriptors in this test process.
void raise_own_limit(rlim_t extra) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min(limit.rlim_max, std::max(limit.rlim_cur, extra + 256));
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(HostileHttp, ThousandsOfIdleConnectionsDoNotStopService) {
  const int count = 3000;
  raise_own_limit(count);
  Service svc;
  IdleConnections idle(svc.port(), count);
  expect_test_served(svc, "with thousands of idle connections open");
  idle.close_all();
  expect_test_served(svc, "after they closed");
}

// More idle clients than the service may hold descriptors for: the ones that
// waited longest are let go, so a client with a request still gets in, and
// the store still opens files.
TEST(HostileHttp, IdleConnectionsBeyondTheDescriptorLimitMakeRoomForRequests) {
  raise_own_limit(2000);
  Service svc;
  const rlimit low{256, 256};
  ASSERT_EQ(::prlimit(svc.pid(), RLIMIT_NOFILE, &low, nullptr), 0) << "cannot lower the service's limit";
  IdleConnections idle(svc.port(), 600);
  for (int i = 0; i < 3; ++i) expect_test_served(svc, "with its descriptors used up by idle clients");
  const json::object setting = one_envelope(svc.port(), "/get_setting", {{"mail_account_name", "a@qq.com"}}, 5s);
  EXPECT_EQ(setting.at("status"), 1) << "the store still answers: " << setting;
  idle.close_all();
  expect_test_served(svc, "after they closed");
}

}  // namespace
