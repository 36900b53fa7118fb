#pragma once
// The IMAP connection of one account and its login. Everything here runs on
// the event-loop thread; nothing blocks.
//
// Ownership: a logged-in IMAP4Client owns its connection, and the connection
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
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap/connection.h"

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

class IMAP4ClientFactory;

class IMAP4Client : public std::enable_shared_from_this<IMAP4Client> {
 public:
  // Told once when a logged-in connection is lost. Account implements it.
  class LostListener {
   public:
    virtual ~LostListener() = default;
    virtual void onConnectionLost(IMAP4Client& client) { (void)client; }
  };

  struct ListEntry {
    std::vector<std::string> flags;  // e.g. "\HasChildren", as the server wrote them
    std::string delimiter;           // empty for NIL
    std::string name;                // wire form, unchanged
  };

  IMAP4Client(std::string username, std::string password, std::shared_ptr<ConnResult> conn_result);

  std::string username;                   // ASCII
  std::string password;                   // ASCII; never logged
  std::shared_ptr<ConnResult> conn_result;  // empty once completed
  std::weak_ptr<LostListener> lost_listener;
  bool connected = false;  // transport up and not yet reported lost
  std::weak_ptr<IMAP4ClientFactory> factory;

  void setLostListener(std::shared_ptr<LostListener> listener) { lost_listener = listener; }
  // The one place a loss reaches the listener, at most once.
  void onLost();
  void onLoginSuccess();
  void onLoginFailed(std::exception_ptr failure);

  // Takes over a greeted connection: loss and unsolicited-data hooks.
  void connectionMade(std::shared_ptr<mb::imap::connection> conn);
  // Capabilities (from the greeting or CAPABILITY), STARTTLS when the
  // connection is plain and the server offers it (then CAPABILITY again),
  // then LOGIN with both values as quoted strings, then ID when the
  // capabilities (LOGIN's own list if its OK carried one) offer it.
  boost::asio::awaitable<void> login();
  const std::vector<std::string>& capabilities() const { return capabilities_; }
  // Whether the capabilities list `cap` (compared without regard to case).
  bool offers(std::string_view cap) const;
  bool is_tls() const;

  // The mailbox commands. Names go out as atoms or quoted strings; a value
  // holding CR, LF or NUL is refused (std::invalid_argument) and nothing is
  // sent. NO/BAD/loss throw mb::imap::command_error.
  boost::asio::awaitable<std::vector<ListEntry>> list(std::string_view reference,
                                                      std::string_view pattern);
  // The folder's status record: EXISTS, RECENT, FLAGS, ... as the server sent.
  boost::asio::awaitable<boost::json::object> examine(std::string_view mailbox);
  boost::asio::awaitable<boost::json::object> select(std::string_view mailbox);
  // Makes `mailbox` the selected folder for reading and changing, and gives
  // its message count. When the connection has it selected read-write
  // already, NOOP instead of SELECT: the server brings the folder's view up
  // to date (mail that arrived since shows in the next FETCH, mail removed
  // elsewhere is gone) at a cost that does not grow with the folder, while a
  // SELECT costs the server work for every message in it.
  boost::asio::awaitable<std::uint32_t> ensureSelected(std::string_view mailbox);
  // The UIDVALIDITY the last SELECT or EXAMINE of `mailbox` on this
  // connection reported; none before that, or when the server gave none.
  std::optional<std::uint32_t> uidValidity(std::string_view mailbox) const;
  // `FETCH <set> <items>` (UID FETCH with `uid`); the FETCH responses in the
  // order they came.
  boost::asio::awaitable<std::vector<mb::imap::response>> fetch(std::string_view set,
                                                                std::string_view items, bool uid);
  // `UID STORE <set> <how> (<flags>)`, e.g. how = "+FLAGS.SILENT".
  boost::asio::awaitable<void> uidStore(std::string_view set, std::string_view how,
                                        const std::vector<std::string>& flags);
  boost::asio::awaitable<void> uidCopy(std::string_view set, std::string_view mailbox);
  boost::asio::awaitable<void> expunge();
  // `UID EXPUNGE <set>` (RFC 4315): only the \Deleted messages of the set.
  // For servers that list UIDPLUS.
  boost::asio::awaitable<void> uidExpunge(std::string_view set);
  // `APPEND <mailbox> () {n}` and the message as a synchronising literal.
  boost::asio::awaitable<void> append(std::string_view mailbox, std::string message);

  mb::imap::connection* connection() const { return conn_.get(); }

  // For a clean stop of the service: every logged-in client still connected
  // stops telling its listener of a loss (no new login follows) and sends
  // LOGOUT; resumes once all are answered or lost, or after `limit`.
  static boost::asio::awaitable<void> logoutAll(std::chrono::milliseconds limit);

 private:
  enum class expects { nothing, counts, fetch };
  boost::asio::awaitable<mb::imap::command_result> run(mb::imap::command cmd, expects what);
  void adopt_login_capabilities(const mb::imap::command_result& login);
  // ID with our name and version; a NO or BAD answer is only logged.
  boost::asio::awaitable<void> identify();
  boost::asio::awaitable<boost::json::object> open_mailbox(std::string_view verb,
                                                           std::string_view mailbox);
  void onConnectionLost(const std::string& reason);

  std::shared_ptr<mb::imap::connection> conn_;
  std::vector<std::string> capabilities_;
  std::map<std::string, std::uint32_t, std::less<>> uidvalidity_;
};

// The connection factory of one login: holds the caller's login result and
// one prepared client, which it hands to the first connection only.
class IMAP4ClientFactory : public std::enable_shared_from_this<IMAP4ClientFactory> {
 public:
  IMAP4ClientFactory(std::string username, std::string password,
                     std::shared_ptr<ConnResult> conn_result);
  // The prepared client the first time, null afterwards.
  std::shared_ptr<IMAP4Client> buildProtocol();

  std::shared_ptr<ConnResult> conn_result;

 private:
  std::shared_ptr<IMAP4Client> client_;
};

// Starts a connection and login for `ac` (username, password, imap_host,
// imap_port, imap_ssl). Returns at once; the outcome arrives through
// `conn_result`. Throws std::invalid_argument at once, opening nothing and
// leaving conn_result untouched, when the user name or password is not ASCII.
// Port 993 always speaks TLS from the first byte, whatever imap_ssl says.
void loginImap(const Account& ac, std::shared_ptr<ConnResult> conn_result,
               mb::imap::connection_options options = {});
