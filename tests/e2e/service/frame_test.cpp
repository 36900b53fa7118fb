// The real binary over real HTTP: start-up, the route table, the frame.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "harness/loopback.h"
#include "harness/process.h"
#include "harness/service.h"
#include "harness/wait_until.h"

namespace {

using mb_test::Fields;
using mb_test::HttpResponse;
using mb_test::Service;

// Compared byte for byte with reply bodies, so the spaces after the colons and commas and the
// order of the keys are part of what is tested.
const std::string kTestReply = R"({"status": 1, "errmsg": "", "data": "ceshi"})";

// Steps on by one character after each hit, not by the needle's length, so overlapping hits count
// too: "aa" is found twice in "aaa".
size_t count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// A header that is absent comes back as nullopt, which equals no string, so these checks fail on a
// missing header as well as on a wrong value.
void expect_envelope_headers(const HttpResponse& r) {
  EXPECT_EQ(r.header("Content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
}

TEST(Frame, TestRouteAnswersExactly) {
  Service svc;
  const auto& http = svc.client();
  const struct {
    const char* name;
    // Each case holds a call, not a reply: the requests go out one by one in the loop below, which
    // is what ties a failure to its case name.
    std::function<HttpResponse()> send;
  } cases[] = {
      {"get", [&] { return http.get("/test"); }},
      {"get_with_query", [&] { return http.get("/test", {{"a", "1"}, {"a", "2"}}); }},
      {"post_urlencoded", [&] { return http.post("/test", {{"k", "值"}}); }},
      {"post_multipart", [&] { return http.post_multipart("/test", {{"k", "v"}}); }},
      {"post_empty", [&] { return http.request("POST", "/test"); }},
  };
  for (const auto& c : cases) {
    const HttpResponse r = c.send();
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, kTestReply) << c.name;
    expect_envelope_headers(r);
  }
  // The log line reaches us through a pipe the reply does not wait for.
  mb_test::wait_until([&] { return count(svc.log(), "request:Test\n") >= std::size(cases); });
  // The wait stops at five lines or more and its result is not looked at; this equality decides.
  // It fails when a line is missing and also when one request logged twice. The newline in the
  // needle keeps longer handler names from counting.
  EXPECT_EQ(count(svc.log(), "request:Test\n"), std::size(cases));
  // /test never touches the user folder beyond what start-up made.
}

TEST(Frame, PathsThatNameNoRoute) {
  Service svc;
  // Routes are expected to match the path exactly as sent. "/%74est" would be "/test" once
  // decoded, yet it must get 404, as must a doubled or trailing slash and a change of case.
  const char* paths[] = {"/", "/test/", "/Test", "/TEST", "/nope", "/test/x", "//test", "/%74est", "/test%20"};
  for (const char* path : paths) {
    const HttpResponse r = svc.client().request("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), std::nullopt) << path << ": no envelope";
  }
  EXPECT_EQ(count(svc.log(), "request:"), 0u) << "no handler ran";
}

TEST(Frame, MethodsOtherThanGetAndPost) {
  Service svc;
  for (const char* method : {"PUT", "DELETE", "PATCH", "OPTIONS"}) {
    const HttpResponse r = svc.client().request(method, "/test");
    // The path exists, so the refusal is 405 and not the 404 of an unknown path.
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_NE(r.body, kTestReply) << method;
  }
  EXPECT_EQ(count(svc.log(), "request:"), 0u);
}

TEST(Frame, BodyOverTheLimitIsRefusedBeforeAnyRoute) {
  Service svc;
  // Ends after a header line without the blank line, so that each case can add its own headers and
  // close the head itself.
  const std::string head = "POST /test HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n";
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"announced_length", head + "Content-Length: 67108865\r\n\r\na=1"},
      {"announced_with_expect", head + "Content-Length: 67108865\r\nExpect: 100-continue\r\n\r\n"},
  };
  for (const auto& c : cases) {
    // 67108865 is 64 * 1024 * 1024 + 1. The first case sends three bytes of body and the second
    // none, so the 413 has to come from the announced length alone; a server that waited for the
    // whole body would never answer.
    const HttpResponse r = svc.client().raw(c.request);
    EXPECT_EQ(r.status, 413) << c.name;
  }
  EXPECT_EQ(count(svc.log(), "request:"), 0u);
  // A large body within the limit is served, and the service still answers.
  const HttpResponse big = svc.post("/test", {{"blob", std::string(3 * 1024 * 1024, 'x')}});
  EXPECT_EQ(big.body, kTestReply);
  EXPECT_EQ(svc.get("/test").body, kTestReply);
}

TEST(Frame, KeepAliveServesSeveralRequestsOnOneConnection) {
  Service svc;
  const std::string one = "GET /test HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string last = "GET /test HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // All three requests are handed over as one text. HTTP/1.1 keeps the connection open by default,
  // and only the last request asks for it to be closed, which marks the end of the replies.
  const std::string replies = svc.client().exchange(one + one + last);
  EXPECT_EQ(count(replies, "HTTP/1.1 200 OK\r\n"), 3u) << replies;
  EXPECT_EQ(count(replies, kTestReply), 3u) << replies;
}

TEST(Startup, MissingUserFolderIsAUsageError) {
  const auto result = mb_test::run_process({MB_BINARY_PATH});
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_NE(result.stderr_text.find("usage: mailbackend"), std::string::npos) << result.stderr_text;
}

// Local address and state of the listening sockets on `port`, from the kernel's table.
std::vector<std::string> listening_addresses(uint16_t port) {
  // This table covers IPv4 sockets only, so a listener on [::1] does not show up in the result.
  // Its first line holds column titles and is dropped before the loop.
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  std::vector<std::string> out;
  char hex_port[8];
  // The table writes ports as four upper-case hex digits, so 8080 has to become "1F90" to match as
  // text.
  std::snprintf(hex_port, sizeof hex_port, "%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && local.substr(local.find(':') + 1) == hex_port) out.push_back(local.substr(0, local.find(':')));
  }
  return out;
}

TEST(Startup, ListensOnLoopbackUnlessToldOtherwise) {
  const struct {
    std::vector<std::string> options;
    std::string address;  // as /proc/net/tcp writes it
  } cases[] = {
      {{}, "0100007F"},
      {{"--listen", "0.0.0.0"}, "00000000"},
  };
  for (const auto& c : cases) {
    mb_test::ServiceOptions options;
    options.options = c.options;
    Service svc(options);
    // Comparing with a list of one also fails if the port is open on a second IPv4 address.
    EXPECT_EQ(listening_addresses(svc.port()), std::vector<std::string>{c.address});
    EXPECT_EQ(svc.get("/test").body, kTestReply);
  }
}

TEST(Startup, TakenPortMovesUpward) {
  // Hold a port with a real listener and ask the service to start there.
  const mb::test::LoopbackListener listener = mb::test::listen_on_loopback(1);
  const int fd = listener.fd;
  const uint16_t held = listener.port;

  mb_test::TempDir user;
  mb_test::ChildProcess child({MB_BINARY_PATH, user.path()}, {{"MAILBACKEND_PORT", std::to_string(held)}});
  ASSERT_TRUE(child.wait_for_stderr("port:", std::chrono::seconds(30))) << child.stderr_text();
  const std::string log = child.stderr_text();
  // The number starts five characters after the start of "port:", and stoi stops at the first
  // character that is no digit. The wait above guarantees that the text is there.
  const uint16_t chosen = static_cast<uint16_t>(std::stoi(log.substr(log.find("port:") + 5)));
  EXPECT_GT(chosen, held);
  // Ports that were tried and found taken must not be announced this way, or a reader of the log
  // could pick the wrong one.
  EXPECT_EQ(count(log, "port:"), 1u);
  EXPECT_EQ(mb_test::HttpClient(chosen).get("/test").body, kTestReply);
  ::close(fd);
}

TEST(Startup, ListenFailureNamesThePortAndExits) {
  // 192.0.2.1 (TEST-NET-1) is on no interface of this machine: bind fails.
  mb_test::TempDir user;
  // A free port leaves the address as the reason for the failure, not a port in use.
  const auto port = std::to_string(mb_test::free_port());
  const auto result = mb_test::run_process({MB_BINARY_PATH, "--listen", "192.0.2.1", "--port", port, user.path()});
  EXPECT_NE(result.exit_status, 0);
  EXPECT_NE(result.stderr_text.find("port " + port), std::string::npos) << result.stderr_text;
}

}  // namespace
