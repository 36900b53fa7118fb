// IMAP, SMTP and the OAuth token endpoint reached only through real proxies
// (Dante for SOCKS5, tinyproxy for HTTP CONNECT) on loopback: TLS end to end
// with the certificate checked against the mail host, the server seeing the
// proxy's connection and never a direct one, and a failure text for each way
// a proxy can fail that names the proxy and never its credentials.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <regex>
#include <string>

#include "harness/dovecot.h"
#include "harness/loopback.h"
#include "harness/oauth_provider.h"
#include "harness/proxies.h"
#include "harness/run_awaitable.h"
#include "harness/smtp_server.h"
#include "harness/stderr_capture.h"
#include "harness/wait_until.h"
#include "net/proxy.h"
#include "oauth/token_client.h"
#include "serivces/account_manager.h"
#include "serivces/imap.h"
#include "smtp/client.h"

namespace proxy_connect {

using boost::asio::awaitable;
using mb::test::ConnectProxy;
using mb::test::Dovecot;
using mb::test::SocksProxy;

// The process's proxy for the length of a scope.
struct ThroughProxy {
  explicit ThroughProxy(const std::string& url) {
    mb::net::proxy_settings settings;
    settings.server = mb::net::parse_proxy_url(url);
    EXPECT_TRUE(settings.server) << url;
    mb::net::set_proxy_settings(std::move(settings));
  }
  ~ThroughProxy() { mb::net::set_proxy_settings({}); }
};

// What the account's login gave: empty on success, else the failure text.
std::string login_failure(const std::string& user, const std::string& password, const std::string& host, int port) {
  // Declared first so it goes last: the account's connection holds timers of
  // this loop, which must still stand when the connection goes.
  boost::asio::io_context io;
  auto ac = std::make_shared<Account>(-1, user, password, "", 0, host, port, true, false, "example.test");
  try {
    auto proxy = mb::test::run_awaitable(io, ac->get_mail_proxy());
    (void)proxy;
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The addresses Dovecot saw this user's logins come from.
std::vector<std::string> login_sources(const Dovecot& dovecot, const std::string& user) {
  std::vector<std::string> out;
  const std::string log = dovecot.log();
  const std::regex line("Login: user=<" + user + ">[^\\n]*rip=([0-9.]+)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

TEST(ThroughProxies, ImapReachesDovecotOnlyThroughTheProxy) {
  auto& dovecot = Dovecot::shared();
  SocksProxy socks({dovecot.tls_port()});
  ConnectProxy connect({dovecot.tls_port()}, "crm", "proxy-pw-1");
  mb::test::UserSocksProxy socks_user("crm", "socks-pw-2");
  struct Case {
    const char* name;
    std::string url;
    std::string source;
  };
  const Case cases[] = {
      {"SOCKS5, the host name resolved by the proxy", socks.url(), SocksProxy::outgoing_address},
      {"SOCKS5 with user and password", socks_user.url("crm", "socks-pw-2"),
       mb::test::UserSocksProxy::outgoing_address},
      {"HTTP CONNECT with Basic credentials", connect.url("crm", "proxy-pw-1"), ConnectProxy::outgoing_address},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string user = dovecot.unique_user("via-proxy");
    {
      ThroughProxy through(c.url);
      // "localhost" is what the certificate names: checked against the mail
      // host through the tunnel, not against the proxy.
      EXPECT_EQ(login_failure(user, "via-proxy", "localhost", dovecot.tls_port()), "");
    }
    ASSERT_TRUE(mb_test::wait_until([&] { return !login_sources(dovecot, user).empty(); }));
    for (const auto& source : login_sources(dovecot, user)) EXPECT_EQ(source, c.source);
  }
}

TEST(ThroughProxies, SmtpAndTheTokenEndpointGoThroughToo) {
  mb::test::SmtpServer smtp({.tls = mb::test::SmtpServer::Tls::implicit, .auth = true, .user = "p@example.test",
                             .password = "smtp-pw", .lmtp_port = 0, .refuse = {}});
  mb::test::OAuthProvider oauth;
  SocksProxy socks({smtp.port(), oauth.port()});
  ConnectProxy connect({smtp.port(), oauth.port()});
  for (const std::string& url : {socks.url(), connect.url()}) {
    SCOPED_TRACE(url);
    ThroughProxy through(url);
    mb::smtp::envelope env;
    env.user = env.sender = "p@example.test";
    env.password = "smtp-pw";
    env.recipients = {"a@example.test"};
    env.message = "Subject: through a proxy\r\n\r\nbody\r\n";
    env.tls_from_start = true;
    EXPECT_NO_THROW(mb::test::run_awaitable(mb::smtp::submit("localhost", smtp.port(), env)));
    // Any answer of the endpoint's own shows the exchange went through.
    const auto reply = mb::test::run_awaitable(mb::oauth::post_form(oauth.url("/token"), "grant_type=none"));
    EXPECT_GE(reply.status, 400u);
  }
  const auto sent = smtp.messages();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& m : sent) EXPECT_TRUE(m.tls);
  // Each proxy carried both.
  for (const std::string& log : {socks.log(), connect.log()}) {
    EXPECT_NE(log.find(std::to_string(smtp.port())), std::string::npos) << log;
    EXPECT_NE(log.find(std::to_string(oauth.port())), std::string::npos) << log;
  }
}

TEST(ThroughProxies, EachProxyFailureHasItsOwnText) {
  auto& dovecot = Dovecot::shared();
  const std::uint16_t allowed = dovecot.tls_port();
  SocksProxy socks({allowed});
  ConnectProxy connect({allowed}, "crm", "right-proxy-pw");
  mb::test::UserSocksProxy socks_user("crm", "right-proxy-pw");
  const std::uint16_t closed = mb::test::free_port();
  const std::string user = dovecot.unique_user("pw-x");
  struct Case {
    const char* name;
    std::string url;
    std::uint16_t port;  // the mail server's
    std::string reason;
  };
  const Case cases[] = {
      {"proxy unreachable", "socks5://127.0.0.1:" + std::to_string(closed), allowed,
       "proxy socks5://127.0.0.1:" + std::to_string(closed) + " unreachable"},
      {"wrong proxy password", connect.url("crm", "wrong-proxy-pw"), allowed,
       "proxy http://127.0.0.1:" + std::to_string(connect.port()) + ": authentication failed"},
      {"no proxy password", connect.url(), allowed, "authentication failed"},
      {"wrong SOCKS5 password", socks_user.url("crm", "wrong-proxy-pw"), allowed,
       "proxy socks5://127.0.0.1:" + std::to_string(socks_user.port()) +
           ": authentication failed: the proxy refused the user name or password"},
      {"SOCKS5 proxy wants a user we were not given", "socks5://127.0.0.1:" + std::to_string(socks_user.port()),
       allowed, "authentication failed"},
      {"SOCKS5 proxy refuses the destination", socks.url(), closed,
       "proxy " + socks.url() + " refused the connection to localhost:" + std::to_string(closed)},
      {"HTTP proxy refuses the destination", connect.url("crm", "right-proxy-pw"), closed,
       "proxy http://127.0.0.1:" + std::to_string(connect.port()) + " refused the connection to localhost:" +
           std::to_string(closed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mb::test::StderrCapture log;
    std::string failure;
    {
      ThroughProxy through(c.url);
      failure = login_failure(user, "pw-x", "localhost", c.port);
    }
    const std::string prefix = user + "登录异常：";
    ASSERT_TRUE(failure.starts_with(prefix)) << failure;
    EXPECT_NE(failure.find(c.reason), std::string::npos) << failure;
    for (const char* secret : {"wrong-proxy-pw", "right-proxy-pw"}) {
      EXPECT_EQ(failure.find(secret), std::string::npos) << failure;
      EXPECT_EQ(log.text().find(secret), std::string::npos) << secret;
    }
  }
  EXPECT_TRUE(login_sources(dovecot, user).empty());
}

}  // namespace proxy_connect
