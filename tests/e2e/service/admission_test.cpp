// Only the desktop client gets in: requests as a web page would send them,
// against the real binary, and the same from a real browser; the budgets a
// request head and body must keep.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "harness/browser.h"
#include "harness/loopback.h"
#include "harness/service.h"
#include "harness/store_file.h"
#include "harness/temp_dir.h"
#include "harness/wait_until.h"

namespace {

using mb_test::Service;

// The stored IMAP host of the qq.com setting, the one the requests try to change.
std::string qq_imap_host(const Service& svc) {
  return std::string(mb_test::store_value(svc.db_path(), "select imap_server_host from mail_setting where host = 'qq.com'")
                         .as_string());
}

std::string change_qq_setting(const Service& svc, const std::string& imap_host) {
  const auto id = mb_test::store_value(svc.db_path(), "select id from mail_setting where host = 'qq.com'").as_int64();
  const std::string setting = R"({"id":)" + std::to_string(id) + R"(,"imap_server_host":")" + imap_host + R"("})";
  return "/add_setting?setting=" + mb_test::percent_encode(setting);
}

TEST(Admission, RefusedRequestsChangeNothing) {
  mb_test::TempDir user;
  // As an installer would write it, with a line that is no origin.
  mb_test::write_file(user.file("allowed_origins"), "# the CRM's own page\r\nhttps://installer.example\r\n\nnot an origin\n");
  mb_test::ServiceOptions options;
  options.user_dir = user.path().string();
  options.options = {"--allow-origin", "https://crm.example.com"};
  Service svc(options);
  const std::string here = "127.0.0.1:" + std::to_string(svc.port());
  struct Case {
    const char* label;
    std::string head;  // header lines after the request line, each ending in CRLF
    int http_status;
    bool http10 = false;
  };
  const Case cases[] = {
      {"foreign Host (DNS rebinding)",
       "Host: evil.example:" + std::to_string(svc.port()) +
           "\r\nOrigin: https://evil.example\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n",
       403},
      {"foreign Origin", "Host: " + here + "\r\nOrigin: https://evil.example\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\n", 403},
      {"null Origin", "Host: " + here + "\r\nOrigin: null\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\n", 403},
      {"no-cors (an <img>)", "Host: " + here + "\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n", 403},
      {"navigate (a link)", "Host: " + here + "\r\nSec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n", 403},
      {"cross-site without Origin", "Host: " + here + "\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\n", 403},
      {"loopback page", "Host: " + here + "\r\nOrigin: http://localhost:3000\r\nSec-Fetch-Site: same-site\r\nSec-Fetch-Mode: cors\r\n", 200},
      {"origin given with --allow-origin",
       "Host: " + here + "\r\nOrigin: https://crm.example.com\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\n", 200},
      {"origin listed in allowed_origins",
       "Host: " + here + "\r\nOrigin: https://installer.example\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\n", 200},
      {"native client without any header", "", 200, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string before = qq_imap_host(svc);
    const std::string wanted = "imap" + std::to_string(++n) + ".example";
    const std::string request = "GET " + change_qq_setting(svc, wanted) + (c.http10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n") +
                                c.head + "Connection: close\r\n\r\n";
    const mb_test::HttpResponse r = svc.client().raw(request);
    EXPECT_EQ(r.status, c.http_status) << r.body;
    const boost::json::value reply = r.json();
    // Readable by the page either way, and nothing more is granted.
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    for (const auto& [name, value] : r.headers) {
      std::string lower = name;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lower.starts_with("access-control-")) {
        EXPECT_EQ(lower, "access-control-allow-origin") << value;
      }
    }
    if (c.http_status == 403) {
      EXPECT_EQ(reply.at("status"), 0);
      EXPECT_NE(std::string(reply.at("errmsg").as_string()).find("request refused"), std::string::npos) << r.body;
      EXPECT_EQ(reply.at("data"), nullptr);
      EXPECT_EQ(qq_imap_host(svc), before);
    } else {
      EXPECT_EQ(reply.at("status"), 1) << r.body;
      EXPECT_EQ(qq_imap_host(svc), wanted);
    }
  }
  // The refusal of an origin tells its developer both ways to allow it.
  const std::string origin_refused = svc.client()
                                         .request("GET", "/test", {{"Origin", "https://evil.example"}})
                                         .json()
                                         .at("errmsg")
                                         .as_string()
                                         .c_str();
  EXPECT_NE(origin_refused.find("--allow-origin"), std::string::npos) << origin_refused;
  EXPECT_NE(origin_refused.find("allowed_origins in the user folder"), std::string::npos) << origin_refused;
  EXPECT_NE(svc.log().find("allowed_origins line 4 is not an origin"), std::string::npos) << svc.log();
}

// Whoever answers, the service's frame, its HTTP server or its gate, a
// browser must take the reply for the type it says.
TEST(Admission, EveryReplyForbidsSniffing) {
  Service svc;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(svc.port()) + "\r\nConnection: close\r\n";
  const std::pair<std::string, int> cases[] = {
      {"GET /test HTTP/1.1\r\n" + host + "\r\n", 200},
      {"GET /no_such_route HTTP/1.1\r\n" + host + "\r\n", 404},
      {"DELETE /test HTTP/1.1\r\n" + host + "\r\n", 405},
      {"GET /test HTTP/1.1\r\n" + host + "Origin: https://evil.example\r\n\r\n", 403},
      {"POST /test HTTP/1.1\r\n" + host + "Content-Length: 99999999999\r\n\r\n", 413},
      {"NOT HTTP\r\n\r\n", 400},
  };
  for (const auto& [request, status] : cases) {
    SCOPED_TRACE(request);
    const mb_test::HttpResponse r = svc.client().raw(request);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  }
}

// A connection of the test's own, for requests whose body never comes.
struct RawConnection {
  int fd = -1;
  explicit RawConnection(uint16_t port) {
    fd = mb::test::connect_loopback(port);
    EXPECT_GE(fd, 0);
  }
  ~RawConnection() { ::close(fd); }
  void send(const std::string& bytes) const { EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
};

TEST(Admission, BodiesShareOneBudgetAndFormsHaveAFieldCap) {
  Service svc;
  const std::string head = "POST /test HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n";
  auto small_post = [&] { return svc.client().raw(head + "Connection: close\r\nContent-Length: 3\r\n\r\na=1").status; };
  // Four bodies of 64 MiB announced and not sent hold the whole 256 MiB.
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawConnection>(svc.port()));
    held.back()->send(head + "Content-Length: 67108864\r\n\r\n");
  }
  EXPECT_TRUE(mb_test::wait_until([&] { return small_post() == 503; })) << "a body beyond the budget is refused";
  held.pop_back();  // one of them goes away: its share comes free
  EXPECT_TRUE(mb_test::wait_until([&] { return small_post() == 200; }));

  std::string form = "a=1";
  for (int i = 1; i < 10000; ++i) form += "&a=1";
  auto post_form = [&](const std::string& body) {
    return svc.client().raw(head + "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  EXPECT_EQ(post_form(form).status, 200) << "10,000 fields are served";
  const auto over = post_form(form + "&a=1");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "too many form fields\n");
}

// --- a real browser ------------------------------------------------------

using mb_test::chromium_installed;
using mb_test::command_output;

// Serves one page, whatever the request, on 127.0.0.1 until destroyed.
class PageServer {
 public:
  explicit PageServer(std::string page) : page_(std::move(page)) {
    const mb::test::LoopbackListener listener = mb::test::listen_on_loopback(16);
    fd_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~PageServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stopping_) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string request;
      char buf[4096];
      ssize_t n;
      while (request.find("\r\n\r\n") == std::string::npos && (n = ::read(client, buf, sizeof buf)) > 0) {
        request.append(buf, static_cast<size_t>(n));
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                std::to_string(page_.size()) + "\r\nConnection: close\r\n\r\n" + page_;
      [[maybe_unused]] const auto written = ::write(client, reply.data(), reply.size());
      ::close(client);
    }
  }
  std::string page_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// What a page of any site can try: read a reply with fetch, change a setting
// with an <img> and with a form.
std::string attacking_page(const Service& svc) {
  const std::string base = "http://127.0.0.1:" + std::to_string(svc.port());
  const std::string change = base + change_qq_setting(svc, "imap.evil.example");
  return "<!doctype html><html><body><div id=\"out\">pending</div>"
         "<img src=\"" + change + "\">"
         "<iframe name=\"sink\"></iframe>"
         "<form id=\"f\" method=\"POST\" target=\"sink\" action=\"" + base + "/add_setting\">"
         "<input name=\"setting\" value='{\"id\":1,\"imap_server_host\":\"imap.evil.example\"}'></form>"
         "<script>"
         "document.getElementById('f').submit();"
         "fetch('" + base + "/test').then(r => r.text())"
         ".then(t => { document.getElementById('out').textContent = 'read:' + t; })"
         ".catch(e => { document.getElementById('out').textContent = 'blocked:' + e; });"
         "</script></body></html>";
}

std::string browse(const std::string& url) {
  return command_output(
      "timeout 120 chromium --headless=new --no-sandbox --disable-gpu --disable-quic --no-first-run "
      "--disable-background-networking --disable-component-update --disable-sync --user-data-dir=$(mktemp -d) "
      "--host-resolver-rules='MAP evil.test 127.0.0.1' --virtual-time-budget=3000 --dump-dom '" + url +
      "' 2>/dev/null");
}

TEST(Admission, ARealBrowserPageReadsAndChangesNothing) {
  if (!chromium_installed()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
  Service svc;
  const std::string before = qq_imap_host(svc);
  PageServer pages(attacking_page(svc));

  const std::string foreign = browse("http://evil.test:" + std::to_string(pages.port()) + "/page.html");
  // The page reads why it was refused, and nothing of the route.
  EXPECT_NE(foreign.find("read:{\"status\": 0, \"errmsg\": \"request refused: origin"), std::string::npos) << foreign;
  EXPECT_EQ(foreign.find("ceshi"), std::string::npos) << foreign;
  EXPECT_EQ(qq_imap_host(svc), before);
  // The browser did reach the service: each attempt was refused there.
  EXPECT_TRUE(svc.wait_for_log("request refused: a browser no-cors request")) << svc.log();
  EXPECT_TRUE(svc.wait_for_log("request refused: origin 'http://evil.test:")) << svc.log();

  // The same page from a loopback origin may read, yet its <img> and form
  // still change nothing.
  const std::string local = browse("http://localhost:" + std::to_string(pages.port()) + "/page.html");
  EXPECT_NE(local.find("read:{\"status\": 1, \"errmsg\": \"\", \"data\": \"ceshi\"}"), std::string::npos) << local;
  EXPECT_EQ(qq_imap_host(svc), before);
}

}  // namespace
