#pragma once
// The IMAP connection of one account and its login: the service's face of
// mb::imap::session. Everything here runs on the event-loop thread; nothing
// blocks.
//
// Ownership: a logged-in IMAP4Client owns its session, and the connection
// keeps itself open until the server or the network ends it (the system never
// logs out). The lost-listener is held weakly: an Account that has left the
// registry is simply not told.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap/session.h"
#include "oauth/token_source.h"

class Account;
class IMAP4Client;
namespace mb::async {
class one_shot;
}

// The caller's login result (`conn_result`): an asynchronous result that is
// completed exactly once, with the logged-in client or with a failure; later
// completions are ignored. Two ways to hear of it, both on the loop thread:
// the optional callback given at construction (run at completion, before any
// waiter resumes), or `co_await wait()` from any number of coroutines.
class ConnResult {
 public:
  using Callback =
      std::function<void(std::shared_ptr<IMAP4Client> client, std::exception_ptr failure)>;

  explicit ConnResult(boost::asio::any_io_executor ex, Callback on_done = {});
  ~ConnResult();

  bool pending() const { return !done_; }
  void succeed(std::shared_ptr<IMAP4Client> client);
  void fail(std::exception_ptr failure);

  // The client on success; rethrows the failure otherwise.
  boost::asio::awaitable<std::shared_ptr<IMAP4Client>> wait();

  const boost::asio::any_io_executor& get_executor() const { return ex_; }

 private:
  boost::asio::any_io_executor ex_;
  Callback on_done_;
  bool done_ = false;
  std::shared_ptr<IMAP4Client> client_;
  std::exception_ptr failure_;
  std::unique_ptr<mb::async::one_shot> signal_;
};

class IMAP4Client : public std::enable_shared_from_this<IMAP4Client> {
 public:
  // Told once when a logged-in connection is lost. Account implements it.
  class LostListener {
   public:
    virtual ~LostListener() = default;
    virtual void onConnectionLost(IMAP4Client& client) { (void)client; }
  };

  using ListEntry = mb::imap::list_entry;

  IMAP4Client(std::string username, std::string password, std::shared_ptr<ConnResult> conn_result);

  std::string username;                   // ASCII
  std::string password;                   // ASCII; never logged
  // Set for an account that signs in with OAuth: its bearer tokens replace
  // the password (AUTHENTICATE XOAUTH2 instead of LOGIN).
  std::shared_ptr<mb::oauth::token_source> access_tokens;
  std::shared_ptr<ConnResult> conn_result;  // empty once completed
  std::weak_ptr<LostListener> lost_listener;
  bool connected = false;  // transport up and not yet reported lost

  void setLostListener(std::shared_ptr<LostListener> listener) { lost_listener = listener; }
  // The one place a loss reaches the listener, at most once.
  void onLost();
  // Complete conn_result once, and forget it.
  void onLoginSuccess();
  void onLoginFailed(std::exception_ptr failure);

  // Takes over a greeted connection: its session, and the loss hook.
  void connectionMade(std::shared_ptr<mb::imap::connection> conn);
  // Gives up the connection of a sign-in that goes on over another one (the
  // server's implicit-TLS port): closed without telling anyone of a loss.
  void dropConnection(const std::string& reason);
  // The session's sign-in (mb::imap::session::login) as this service does
  // it: LOGIN only over TLS unless --allow-plain-login, AUTHENTICATE XOAUTH2
  // for an OAuth account, ID naming mailbackend and its version.
  boost::asio::awaitable<void> login();
  const std::vector<std::string>& capabilities() const;
  // Whether the capabilities list `cap` (compared without regard to case).
  bool offers(std::string_view cap) const;
  bool is_tls() const;

  // The mailbox commands of mb::imap::session, under the names the mailbox
  // operations use. Before connectionMade they fail as on a lost connection.
  boost::asio::awaitable<std::vector<ListEntry>> list(std::string_view reference,
                                                      std::string_view pattern);
  boost::asio::awaitable<boost::json::object> examine(std::string_view mailbox);
  boost::asio::awaitable<boost::json::object> select(std::string_view mailbox);
  boost::asio::awaitable<std::uint32_t> ensureSelected(std::string_view mailbox);
  // Takes a view synced less than `fresh_for` ago without a command (see
  // mb::imap::session::ensure_selected).
  boost::asio::awaitable<mb::imap::selected_view> ensureSelected(std::string_view mailbox,
                                                                 std::chrono::milliseconds fresh_for);
  std::optional<std::uint32_t> uidValidity(std::string_view mailbox) const;
  // mb::imap::session::changes_heard; 0 before connectionMade.
  std::uint64_t changesHeard() const { return session_ ? session_->changes_heard() : 0; }
  boost::asio::awaitable<std::vector<mb::imap::response>> fetch(std::string_view set,
                                                                std::string_view items, bool uid);
  boost::asio::awaitable<void> uidStore(std::string_view set, std::string_view how,
                                        const std::vector<std::string>& flags);
  boost::asio::awaitable<void> uidCopy(std::string_view set, std::string_view mailbox);
  boost::asio::awaitable<void> expunge();
  boost::asio::awaitable<void> uidExpunge(std::string_view set);
  boost::asio::awaitable<void> append(std::string_view mailbox, std::string message);

  mb::imap::connection* connection() const { return session_ ? &session_->wire() : nullptr; }

 private:
  friend class LoggedInClients;
  mb::imap::session& session() const;
  void onConnectionLost(const std::string& reason);

  std::unique_ptr<mb::imap::session> session_;
};

// The clients a service has logged in, held weakly (a client goes with its
// account), so that a clean stop can log them out.
class LoggedInClients {
 public:
  void add(const std::shared_ptr<IMAP4Client>& client);
  // Every logged-in client still connected stops telling its listener of a
  // loss (no new login follows) and sends LOGOUT; resumes once all are
  // answered or lost, or after `limit`.
  boost::asio::awaitable<void> logout_all(std::chrono::milliseconds limit);

 private:
  std::vector<std::weak_ptr<IMAP4Client>> clients_;  // expired ones pruned as new ones come
};

// The connection factory of one login: holds the caller's login result and
// one prepared client, which it hands to the first connection only.
class IMAP4ClientFactory {
 public:
  IMAP4ClientFactory(std::string username, std::string password,
                     std::shared_ptr<ConnResult> conn_result,
                     std::shared_ptr<mb::oauth::token_source> access_tokens = nullptr);
  // The prepared client the first time, null afterwards.
  std::shared_ptr<IMAP4Client> buildProtocol();

  std::shared_ptr<ConnResult> conn_result;

 private:
  std::shared_ptr<IMAP4Client> client_;
};

// Starts a connection and login for `ac` (username, password, imap_host,
// imap_port, imap_ssl). Returns at once; the outcome arrives through
// `conn_result`, completed by the one coroutine that connects and signs in.
// Throws std::invalid_argument at once, opening nothing and leaving
// conn_result untouched, when the user name or password is not ASCII.
// An account with `oauth` signs in with its bearer tokens instead.
// Port 993 always speaks TLS from the first byte, whatever imap_ssl says.
// Without TLS from the first byte, the configured port is tried with
// STARTTLS; when it offers none, refuses the connection or does not answer
// within the connect bound, the same host's port 993 (options'
// implicit_tls_port) is used with the same certificate checks, and which way
// worked is remembered for the process (net/tls_memory.h).
void loginImap(const Account& ac, std::shared_ptr<ConnResult> conn_result,
               mb::imap::connection_options options = {});
