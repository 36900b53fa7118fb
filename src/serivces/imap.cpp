/*
 * Takes an account from its credentials to a signed-in IMAP client, then forwards mailbox commands
 * to that client's session. loginImap checks its input and spawns connect_and_login, which takes
 * the one prepared client from the factory, connects it, signs in and may move to the implicit-TLS
 * port. The outcome travels through the client into ConnResult, which runs the callback and then
 * wakes the waiters. A later loss goes from the connection's handler through onLost to the
 * listener.
 */
#include "serivces/imap.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "async/one_shot.h"
#include "config/config.h"
#include "log/log.h"
#include "net/fallback_text.h"
#include "net/tls_memory.h"
#include "serivces/account_manager.h"

namespace asio = boost::asio;
namespace json = boost::json;
using mb::imap::command_error;
using mb::imap::response;

// --- ConnResult --------------------------------------------------------------

ConnResult::ConnResult(asio::any_io_executor ex, Callback on_done)
    : ex_(std::move(ex)),
      on_done_(std::move(on_done)),
      signal_(std::make_unique<mb::async::one_shot>(ex_)) {}

// Defined here because the header only forward-declares one_shot, and unique_ptr needs the
// complete type to delete it.
ConnResult::~ConnResult() = default;

// done_ is set before the callback runs, so a callback that completes the result again changes
// nothing. The signal fires last, when client_ is already in place for the waiters.
void ConnResult::succeed(std::shared_ptr<IMAP4Client> client) {
  if (done_) return;
  done_ = true;
  client_ = std::move(client);
  // Dropped once run: what it holds (an account) need not outlive the login.
  if (auto on_done = std::exchange(on_done_, nullptr)) on_done(client_, nullptr);
  signal_->fire();
}

// Shares the done_ guard with succeed(): whichever of the two comes first decides the outcome.
void ConnResult::fail(std::exception_ptr failure) {
  if (done_) return;
  done_ = true;
  failure_ = failure;
  if (auto on_done = std::exchange(on_done_, nullptr)) on_done(nullptr, failure_);
  signal_->fire();
}

// client_ is copied out rather than moved, so several waiters can each receive it.
asio::awaitable<std::shared_ptr<IMAP4Client>> ConnResult::wait() {
  co_await signal_->wait();
  if (failure_) std::rethrow_exception(failure_);
  co_return client_;
}

// --- IMAP4Client -------------------------------------------------------------

IMAP4Client::IMAP4Client(std::string username, std::string password,
                         std::shared_ptr<ConnResult> conn_result)
    : username(std::move(username)),
      password(std::move(password)),
      conn_result(std::move(conn_result)) {}

// The flag is cleared before the listener is told, so a second loss, or a call back into onLost
// from the listener, stops at the first line.
void IMAP4Client::onLost() {
  if (!connected) return;
  connected = false;
  if (auto listener = lost_listener.lock()) listener->onConnectionLost(*this);
}

// The result is moved to a local first: a callback that re-enters finds conn_result empty, and the
// local keeps the result alive during the call. shared_from_this() needs the client to be held by
// a shared_ptr, as the factory's make_shared ensures.
void IMAP4Client::onLoginSuccess() {
  if (!conn_result) return;
  auto result = std::move(conn_result);
  conn_result.reset();
  result->succeed(shared_from_this());
}

void IMAP4Client::onLoginFailed(std::exception_ptr failure) {
  if (!conn_result) return;
  auto result = std::move(conn_result);
  conn_result.reset();
  result->fail(failure);
}

// The handler holds the client weakly because the client owns the session and, through it, the
// connection; a strong capture would tie them in a cycle. connected turns true here, before the
// sign-in has succeeded.
void IMAP4Client::connectionMade(std::shared_ptr<mb::imap::connection> conn) {
  std::weak_ptr<IMAP4Client> weak = weak_from_this();
  conn->set_lost_handler([weak](const std::string& reason) {
    if (auto self = weak.lock()) self->onConnectionLost(reason);
  });
  session_ = std::make_unique<mb::imap::session>(std::move(conn));
  connected = true;
}

// The handler is removed before abort() so that this deliberate close is not reported as a loss.
// The wire reference belongs to the session, so the session is reset only after its last use.
void IMAP4Client::dropConnection(const std::string& reason) {
  if (!session_) return;
  auto& wire = session_->wire();
  wire.set_lost_handler(nullptr);
  wire.abort(reason);
  session_.reset();
  connected = false;
}

void IMAP4Client::onConnectionLost(const std::string& reason) {
  // A loss during the login fails the command under way, and with it the
  // login's one outcome (connect_and_login); here it only reaches the
  // listener of a logged-in client.
  mb::log::debug("connection lost: " + reason);
  onLost();
}

// The forwarding methods below that call this are plain functions, not coroutines, so without a
// session they throw at the call itself and not at the co_await. A caller's try block must enclose
// the call too. login() is a coroutine and throws when awaited.
mb::imap::session& IMAP4Client::session() const {
  if (!session_) throw command_error(command_error::kind::lost, "not connected");
  return *session_;
}

bool IMAP4Client::is_tls() const { return session_ && session_->is_tls(); }

// The static empty vector gives the returned reference something to refer to when there is no
// session.
const std::vector<std::string>& IMAP4Client::capabilities() const {
  static const std::vector<std::string> none;
  return session_ ? session_->capabilities() : none;
}

bool IMAP4Client::offers(std::string_view cap) const { return session_ && session_->offers(cap); }

// Needs connectionMade first, since the plain-login setting is looked up by the host of the live
// connection. The sign-in data stays in this coroutine's frame until the session's login ends.
asio::awaitable<void> IMAP4Client::login() {
  mb::imap::sign_in who;
  who.username = username;
  who.password = password;
  who.access_tokens = access_tokens;
  who.allow_plain_login = config::allow_plain_login(session().wire().host());
  who.client_name = "mailbackend";
  who.client_version = MB_VERSION;
  co_await session().login(who);
}

asio::awaitable<std::vector<IMAP4Client::ListEntry>> IMAP4Client::list(std::string_view reference,
                                                                       std::string_view pattern) {
  return session().list(reference, pattern);
}

asio::awaitable<json::object> IMAP4Client::examine(std::string_view mailbox) { return session().examine(mailbox); }

asio::awaitable<json::object> IMAP4Client::select(std::string_view mailbox) { return session().select(mailbox); }

asio::awaitable<std::uint32_t> IMAP4Client::ensureSelected(std::string_view mailbox) {
  return session().ensure_selected(mailbox);
}

asio::awaitable<mb::imap::selected_view> IMAP4Client::ensureSelected(std::string_view mailbox,
                                                                     std::chrono::milliseconds fresh_for) {
  return session().ensure_selected(mailbox, fresh_for);
}

// Unlike the commands, this query does not throw without a session; it gives nullopt.
std::optional<std::uint32_t> IMAP4Client::uidValidity(std::string_view mailbox) const {
  return session_ ? session_->uid_validity(mailbox) : std::nullopt;
}

asio::awaitable<std::vector<response>> IMAP4Client::fetch(std::string_view set, std::string_view items, bool uid) {
  return session().fetch(set, items, uid);
}

asio::awaitable<void> IMAP4Client::uidStore(std::string_view set, std::string_view how,
                                            const std::vector<std::string>& flags) {
  return session().uid_store(set, how, flags);
}

asio::awaitable<void> IMAP4Client::uidCopy(std::string_view set, std::string_view mailbox) {
  return session().uid_copy(set, mailbox);
}

asio::awaitable<void> IMAP4Client::expunge() { return session().expunge(); }

asio::awaitable<void> IMAP4Client::uidExpunge(std::string_view set) { return session().uid_expunge(set); }

asio::awaitable<void> IMAP4Client::append(std::string_view mailbox, std::string message) {
  return session().append(mailbox, std::move(message));
}

// --- LoggedInClients ---------------------------------------------------------

void LoggedInClients::add(const std::shared_ptr<IMAP4Client>& client) {
  // Pruning happens only here, so expired entries may remain until the next add; logout_all skips
  // them.
  std::erase_if(clients_, [](const std::weak_ptr<IMAP4Client>& c) { return c.expired(); });
  clients_.push_back(client);
}

// Starts the logouts side by side and counts them down. With three clients of which one is already
// lost, pending reaches 2, and the second completion brings it to 0 and fires all_done.
asio::awaitable<void> LoggedInClients::logout_all(std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto pending = std::make_shared<std::size_t>(0);
  auto all_done = std::make_shared<mb::async::one_shot>(ex);
  for (const auto& weak : clients_) {
    auto client = weak.lock();
    if (!client || !client->session_ || client->session_->wire().is_lost()) continue;
    client->lost_listener.reset();
    ++*pending;
    // The handler holds the client so that its session outlives the logout. The counter and signal
    // are shared because a logout may finish after the limit, when this coroutine is gone. A
    // logout that fails counts as finished too.
    asio::co_spawn(ex, client->session_->logout(), [client, pending, all_done](std::exception_ptr) {
      if (--*pending == 0) all_done->fire();
    });
  }
  // With nothing started no completion would fire the signal, and the wait would last the whole
  // limit.
  if (*pending == 0) co_return;
  asio::steady_timer timer(ex, limit);
  // This handler also runs when the timer is cancelled below, so all_done has to accept more than
  // one fire().
  timer.async_wait([all_done](const boost::system::error_code&) { all_done->fire(); });
  co_await all_done->wait();
  timer.cancel();
}

// --- IMAP4ClientFactory ------------------------------------------------------

IMAP4ClientFactory::IMAP4ClientFactory(std::string username, std::string password,
                                       std::shared_ptr<ConnResult> result,
                                       std::shared_ptr<mb::oauth::token_source> access_tokens)
    : conn_result(result),
      client_(std::make_shared<IMAP4Client>(std::move(username), std::move(password), std::move(result))) {
  // Members initialise in declaration order: conn_result copies the pointer before the client's
  // constructor argument moves it away. Swapping the two declarations would leave conn_result
  // empty.
  client_->access_tokens = std::move(access_tokens);
}

// Moving from a shared_ptr leaves it null, which is what makes a second call return null.
std::shared_ptr<IMAP4Client> IMAP4ClientFactory::buildProtocol() { return std::move(client_); }

// --- loginImap ---------------------------------------------------------------

namespace {

// The cast matters where char is signed: byte 0xC3 would be -61 and pass as below 0x80, while as
// unsigned it is 195 and fails. An empty string passes.
bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The server could not be reached on a port (refused, silent, no greeting):
// another port of the same host may still answer.
class not_reached : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool worth_another_port(mb::net::failure kind) {
  using mb::net::failure;
  // A name without address, a certificate refused or a proxy's verdict are
  // the same on every port.
  return kind != failure::resolve && kind != failure::tls && kind != failure::proxy;
}

// One way in: connect, be greeted, sign in. A connection that cannot be made
// or greets with nothing fails as not_reached; everything after the greeting
// fails as the sign-in itself does.
asio::awaitable<void> open_and_sign_in(std::shared_ptr<IMAP4Client> client, std::string host, std::uint16_t port,
                                       mb::net::security sec, mb::imap::connection_options options) {
  // Declared outside the try so that the sign-in runs beyond these handlers: a command_error from
  // login() must not turn into not_reached, which would send the caller to another port.
  std::shared_ptr<mb::imap::connection> conn;
  try {
    conn = co_await mb::imap::connection::open(host, port, sec, options);
  } catch (const mb::net::error& e) {
    if (!worth_another_port(e.kind())) throw;
    throw not_reached(e.what());
  } catch (const command_error& e) {
    throw not_reached(e.what());
  }
  client->connectionMade(std::move(conn));
  co_await client->login();
}

// The whole login, and the one place its outcome is decided: the client
// completes conn_result with itself once signed in; any failure on the way
// (connecting, TLS, a refused or lost command) completes it instead.
asio::awaitable<void> connect_and_login(std::shared_ptr<IMAP4ClientFactory> factory, std::string host,
                                        std::uint16_t port, mb::net::security sec,
                                        mb::imap::connection_options options) {
  std::shared_ptr<IMAP4Client> client = factory->buildProtocol();
  if (!client) {
    // The client is already gone, so the failure goes through the factory's own copy of the
    // result.
    factory->conn_result->fail(std::make_exception_ptr(std::logic_error("login factory used twice")));
    co_return;
  }
  const std::uint16_t tls_port = options.implicit_tls_port;
  // With a TLS port of 993, a plain login on 143 may fall back; one already using TLS, or already
  // on 993, may not.
  const bool may_fall_back = sec == mb::net::security::plain && port != tls_port;
  try {
    if (may_fall_back && mb::net::uses_implicit_tls("imap", host, port)) {
      try {
        // Only not_reached leads back to the configured port. A refused sign-in here goes to the
        // outer handler and ends the login.
        co_await open_and_sign_in(client, host, tls_port, mb::net::security::tls, options);
        {
        mb::log::debug("on login success");
        client->onLoginSuccess();
        co_return;
      }
      } catch (const not_reached& e) {
        // What worked before does not now: ask the configured port again.
        mb::log::debug("IMAP " + host + ":" + std::to_string(tls_port) + " not reached: " + e.what());
        client->dropConnection("not reached");
        mb::net::remember_implicit_tls("imap", host, port, false);
      }
    }
    // These carry the first failure out of its handler, because the second attempt has to co_await
    // and a handler cannot.
    std::string first_failure;
    bool unencrypted = false, login_disabled = false;
    try {
      co_await open_and_sign_in(client, host, port, sec, options);
      if (may_fall_back) mb::net::remember_implicit_tls("imap", host, port, false);
      {
        mb::log::debug("on login success");
        client->onLoginSuccess();
        co_return;
      }
    } catch (const mb::imap::no_encryption& e) {
      if (!may_fall_back) throw;
      unencrypted = true;
      // Read now, because dropConnection below destroys the session and offers() would then be
      // false.
      login_disabled = client->offers("LOGINDISABLED");
      first_failure = e.what();
    } catch (const not_reached& e) {
      if (!may_fall_back) throw;
      first_failure = e.what();
    }
    // Nothing of the secret went to the configured port.
    mb::log::debug("IMAP " + host + ":" + std::to_string(port) + " gives no encrypted way in (" + first_failure +
                   "); trying port " + std::to_string(tls_port) + " with TLS");
    // Without this the first connection's handler could still report a loss on the client while it
    // signs in over the second.
    client->dropConnection("trying the TLS port");
    try {
      co_await open_and_sign_in(client, host, tls_port, mb::net::security::tls, options);
    } catch (const not_reached& e) {
      // Both ports failed, so the text combines the two reasons. A sign-in refused on the TLS port
      // keeps its own error.
      throw std::runtime_error(mb::net::fallback_failure_text({"IMAP", host, port, tls_port, first_failure, e.what(),
                                                               unencrypted, client->access_tokens != nullptr,
                                                               login_disabled}));
    }
    // Remembered only after a full sign-in, so a port that merely answers is not preferred next
    // time.
    mb::net::remember_implicit_tls("imap", host, port, true);
    mb::log::info("IMAP " + host + ": using port " + std::to_string(tls_port) + " with TLS instead of port " +
                  std::to_string(port));
  } catch (const std::exception& e) {
    mb::log::debug(std::string("login failed: ") + e.what());
    // current_exception() keeps the thrown type, so the receiver can still tell a command_error
    // from other failures.
    client->onLoginFailed(std::current_exception());
    co_return;
  }
  // Reached only after the fallback succeeded; the two earlier successes return on their own.
  mb::log::debug("on login success");
  client->onLoginSuccess();
}

}  // namespace

void loginImap(const Account& ac, std::shared_ptr<ConnResult> conn_result,
               mb::imap::connection_options options) {
  // These checks throw to the caller, whereas a bad port further down completes conn_result,
  // running its callback before this function returns.
  if (!is_ascii(ac.username)) throw std::invalid_argument("the user name contains characters outside ASCII");
  if (!is_ascii(ac.password)) throw std::invalid_argument("the password contains characters outside ASCII");
  auto factory = std::make_shared<IMAP4ClientFactory>(ac.username, ac.password, conn_result, ac.oauth);
  mb::log::debug("ready to login (" + ac.username + ", " + ac.imap_host + ", " +
                 std::to_string(ac.imap_port) + ")");
  // 993 is TLS from the first byte by assignment; a plain hello there only
  // hangs until the server gives up.
  bool tls = ac.imap_ssl || ac.imap_port == 993;
  // Checked before the cast to 16 bits, which would turn 70000 into 4464.
  if (ac.imap_port <= 0 || ac.imap_port > 65535) {
    factory->conn_result->fail(std::make_exception_ptr(
        std::invalid_argument("IMAP port " + std::to_string(ac.imap_port) + " is not a port")));
    return;
  }
  // The host and options are copied into the coroutine and the credentials into the client, so
  // `ac` need not outlive this call. Being detached, the coroutine reports through conn_result
  // alone.
  asio::co_spawn(conn_result->get_executor(),
                 connect_and_login(factory, ac.imap_host, static_cast<std::uint16_t>(ac.imap_port),
                                   tls ? mb::net::security::tls : mb::net::security::plain, options),
                 asio::detached);
}
