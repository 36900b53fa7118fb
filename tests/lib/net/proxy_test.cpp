// The proxy URL, NO_PROXY and the framing of SOCKS5 and HTTP CONNECT as pure
// functions over bytes: each table row one turn of a conversation.
#include "net/proxy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace proxy_framing {

using mb::net::proxy_reply;
using mb::net::proxy_server;
using status = proxy_reply::status;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

TEST(ProxyUrl, Parses) {
  struct Case {
    std::string url;
    std::optional<proxy_server> expected;
  };
  using K = proxy_server::kind;
  const Case cases[] = {
      {"socks5://127.0.0.1:1080", proxy_server{K::socks5, "127.0.0.1", 1080, "", ""}},
      {"socks5h://proxy.example", proxy_server{K::socks5, "proxy.example", 1080, "", ""}},
      {"SOCKS://proxy.example:9050/", proxy_server{K::socks5, "proxy.example", 9050, "", ""}},
      {"http://u%40x:p%3Aw%25@proxy.example:3128", proxy_server{K::http, "proxy.example", 3128, "u@x", "p:w%"}},
      {"http://user@[::1]:8118", proxy_server{K::http, "::1", 8118, "user", ""}},
      {"http://proxy.example", proxy_server{K::http, "proxy.example", 8080, "", ""}},
      {"https://proxy.example:443", std::nullopt},  // TLS to the proxy itself is not spoken
      {"socks4://proxy.example", std::nullopt},
      {"proxy.example:1080", std::nullopt},
      {"socks5://proxy.example:0", std::nullopt},
      {"socks5://proxy.example:65536", std::nullopt},
      {"socks5://proxy.example:", std::nullopt},
      {"socks5://:1080", std::nullopt},
      {"http://proxy.example/path", std::nullopt},
      {"http://:pw@proxy.example", std::nullopt},
      {"http://u:%zz@proxy.example", std::nullopt},
      {"http://::1:8080", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto got = mb::net::parse_proxy_url(c.url);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->type, c.expected->type);
    EXPECT_EQ(got->host, c.expected->host);
    EXPECT_EQ(got->port, c.expected->port);
    EXPECT_EQ(got->user, c.expected->user);
    EXPECT_EQ(got->password, c.expected->password);
    // What may be logged never holds the credentials.
    const std::string shown = mb::net::describe(*got);
    if (!got->user.empty()) {
      EXPECT_EQ(shown.find(got->user), std::string::npos) << shown;
    }
    if (!got->password.empty()) {
      EXPECT_EQ(shown.find(got->password), std::string::npos) << shown;
    }
  }
}

TEST(ProxyUrl, NoProxyEntries) {
  const auto list = mb::net::parse_no_proxy("localhost, .corp.example,*.lan ,10.0.0.1:25,[::1],MAIL.Example.com");
  struct Case {
    std::string host;
    bool bypass;
  };
  const Case cases[] = {
      {"localhost", true},       {"imap.corp.example", true}, {"corp.example", true},
      {"xcorp.example", false},  {"printer.lan", true},       {"10.0.0.1", true},
      {"10.0.0.2", false},       {"::1", true},               {"mail.example.com", true},
      {"MAIL.EXAMPLE.COM.", true}, {"imap.gmail.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mb::net::bypasses_proxy(list, c.host), c.bypass) << c.host;
  EXPECT_TRUE(mb::net::bypasses_proxy(mb::net::parse_no_proxy("*"), "anything.example"));
  EXPECT_FALSE(mb::net::bypasses_proxy({}, "anything.example"));
}

TEST(ProxyUrl, WindowsSystemSetting) {
  struct Case {
    std::string server, bypass;
    std::optional<std::string> shown;  // describe() of the proxy, none: no proxy
    std::vector<std::string> no_proxy;
  };
  const Case cases[] = {
      {"proxy.corp:8080", "<local>;*.corp", "http://proxy.corp:8080", {"corp"}},
      {"http=p1:80;https=p2:443;socks=p3:1081", "", "socks5://p3:1081", {}},
      {"http=p1:80;https=p2:3128", "10.*;intranet", "http://p2:3128", {"10.*", "intranet"}},
      {"http=http://p1:81", "", "http://p1:81", {}},
      {"ftp=p4:21", "", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    const auto got = mb::net::proxy_from_system_setting(c.server, c.bypass);
    ASSERT_EQ(got.server.has_value(), c.shown.has_value());
    if (got.server) {
      EXPECT_EQ(mb::net::describe(*got.server), *c.shown);
    }
    EXPECT_EQ(got.no_proxy, c.no_proxy);
  }
}

TEST(Socks5Framing, Requests) {
  EXPECT_EQ(mb::net::socks5::greeting(false), bytes({5, 1, 0}));
  EXPECT_EQ(mb::net::socks5::greeting(true), bytes({5, 2, 0, 2}));
  EXPECT_EQ(mb::net::socks5::credentials("ab", "xyz"), bytes({1, 2, 'a', 'b', 3, 'x', 'y', 'z'}));
  EXPECT_THROW(mb::net::socks5::credentials(std::string(256, 'u'), "p"), std::invalid_argument);
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string expected;
  };
  const Case cases[] = {
      // A name goes to the proxy to resolve.
      {"imap.gmail.com", 993, bytes({5, 1, 0, 3, 14}) + "imap.gmail.com" + bytes({0x03, 0xE1})},
      {"10.1.2.3", 465, bytes({5, 1, 0, 1, 10, 1, 2, 3, 0x01, 0xD1})},
      {"[::1]", 143, bytes({5, 1, 0, 3, 3}) + "::1" + bytes({0, 143})},
  };
  for (const auto& c : cases) EXPECT_EQ(mb::net::socks5::connect_request(c.host, c.port), c.expected) << c.host;
}

TEST(Socks5Framing, Replies) {
  struct Case {
    const char* name;
    std::string bytes;
    int which;  // 0 method choice (with credentials), 1 method choice (without), 2 credentials, 3 connect
    status expected;
    std::size_t used = 0;
    std::string reason = {};
    bool auth_failed = false;
  };
  const Case cases[] = {
      {"no authentication", bytes({5, 0}), 0, status::ok, 2},
      {"user and password asked", bytes({5, 2}), 0, status::ok, 2, "user"},
      {"half a choice", bytes({5}), 0, status::need_more},
      {"no acceptable method", bytes({5, 0xFF}), 0, status::failed, 0, "accepts none", true},
      {"password asked though we have none", bytes({5, 2}), 1, status::failed, 0, "user name and password", true},
      {"not SOCKS5", bytes({4, 0}), 1, status::failed, 0, "does not speak SOCKS5"},
      {"credentials taken", bytes({1, 0}), 2, status::ok, 2},
      {"credentials refused", bytes({1, 1}), 2, status::failed, 0, "refused the user name or password", true},
      {"connected, IPv4 bound address", bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38}), 3, status::ok, 10},
      {"connected, IPv6 bound address", bytes({5, 0, 0, 4}) + std::string(16, '\0') + bytes({0, 1}), 3, status::ok, 22},
      {"connected, name bound", bytes({5, 0, 0, 3, 2, 'p', 'x', 0, 1}), 3, status::ok, 9},
      {"connected, address still coming", bytes({5, 0, 0, 1, 127, 0}), 3, status::need_more},
      {"destination refused", bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), 3, status::failed, 0, "connection refused"},
      {"not allowed by its rules", bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0}), 3, status::failed, 0, "not allowed"},
      {"an unknown reply code", bytes({5, 42, 0, 1, 0}), 3, status::failed, 0, "reply 42"},
      {"an unknown address type", bytes({5, 0, 0, 9, 0}), 3, status::failed, 0, "unknown address type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proxy_reply r;
    switch (c.which) {
      case 0: r = mb::net::socks5::parse_method_choice(c.bytes, true); break;
      case 1: r = mb::net::socks5::parse_method_choice(c.bytes, false); break;
      case 2: r = mb::net::socks5::parse_credentials_reply(c.bytes); break;
      default: r = mb::net::socks5::parse_connect_reply(c.bytes); break;
    }
    EXPECT_EQ(r.state, c.expected);
    if (c.expected == status::ok) {
      EXPECT_EQ(r.used, c.used);
    }
    EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
    EXPECT_EQ(r.auth_failed, c.auth_failed);
  }
}

TEST(HttpConnectFraming, RequestAndResponses) {
  EXPECT_EQ(mb::net::http_connect::request("imap.example.com", 993, "", ""),
            "CONNECT imap.example.com:993 HTTP/1.1\r\nHost: imap.example.com:993\r\n\r\n");
  EXPECT_EQ(mb::net::http_connect::request("::1", 465, "u", "p:w"),
            "CONNECT [::1]:465 HTTP/1.1\r\nHost: [::1]:465\r\nProxy-Authorization: Basic dTpwOnc=\r\n\r\n");
  struct Case {
    const char* name;
    std::string bytes;
    status expected;
    std::size_t used = 0;
    std::string reason = {};
    bool auth_failed = false;
  };
  const std::string established = "HTTP/1.0 200 Connection established\r\nProxy-agent: t\r\n\r\n";
  const Case cases[] = {
      {"established", established, status::ok, established.size()},
      {"established, the tunnel's first bytes behind", established + "* OK", status::ok, established.size()},
      {"header not ended yet", "HTTP/1.1 200 OK\r\n", status::need_more},
      {"credentials refused", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", status::failed, 0,
       "407 Proxy Authentication Required", true},
      {"credentials refused, the way tinyproxy says it", "HTTP/1.1 401 Unauthorized\r\n\r\n", status::failed, 0,
       "401 Unauthorized", true},
      {"destination refused", "HTTP/1.1 403 Forbidden\r\n\r\n", status::failed, 0, "403 Forbidden"},
      {"not HTTP", "SSH-2.0-x\r\n\r\n", status::failed, 0, "does not speak HTTP"},
      {"a header without end", "HTTP/1.1 200 OK\r\n" + std::string(17000, 'x'), status::failed, 0, "no end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const proxy_reply r = mb::net::http_connect::parse_response(c.bytes);
    EXPECT_EQ(r.state, c.expected);
    if (c.expected == status::ok) {
      EXPECT_EQ(r.used, c.used);
    }
    EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
    EXPECT_EQ(r.auth_failed, c.auth_failed);
  }
}

}  // namespace proxy_framing
