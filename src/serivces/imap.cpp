#include "serivces/imap.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "config/config.h"
#include "imap/format.h"
#include "async/one_shot.h"
#include "log/log.h"
#include "serivces/account_manager.h"
#include "imap/login_policy.h"

namespace asio = boost::asio;
namespace json = boost::json;
using mb::imap::command_error;
using mb::imap::response;
using mb::imap::value;

// --- ConnResult --------------------------------------------------------------

ConnResult::ConnResult(asio::any_io_executor ex, Callback on_done)
    : ex_(std::move(ex)),
      on_done_(std::move(on_done)),
      signal_(std::make_unique<mb::async::one_shot>(ex_)) {}

ConnResult::~ConnResult() = default;

void ConnResult::succeed(std::shared_ptr<IMAP4Client> client) {
  if (done_) return;
  done_ = true;
  client_ = std::move(client);
  if (on_done_) on_done_(client_, nullptr);
  signal_->fire();
}

void ConnResult::fail(std::exception_ptr failure) {
  if (done_) return;
  done_ = true;
  failure_ = failure;
  if (on_done_) on_done_(nullptr, failure_);
  signal_->fire();
}

asio::awaitable<std::shared_ptr<IMAP4Client>> ConnResult::wait() {
  co_await signal_->wait();
  if (failure_) std::rethrow_exception(failure_);
  co_return client_;
}

// --- IMAP4Client -------------------------------------------------------------

namespace {

std::string flags_text(const value& list) {
  std::string s = "(";
  for (const auto& f : list.items) s += (s.size() > 1 ? " " : "") + f.text;
  return s + ")";
}

json::array flag_array(const value& list) {
  json::array a;
  for (const auto& f : list.items) a.emplace_back(f.text);
  return a;
}

// Data the server volunteers outside what the command asked for: logged,
// never acted upon.
void log_unsolicited(const std::vector<response>& untagged, bool counts_expected,
                     bool fetch_expected) {
  std::string exists = "null", recent = "null", flags;
  bool counts = false;
  for (const auto& r : untagged) {
    if (!r.number) continue;
    if (!counts_expected && (r.name == "EXISTS" || r.name == "RECENT")) {
      (r.name == "EXISTS" ? exists : recent) = std::to_string(*r.number);
      counts = true;
    } else if (!fetch_expected && r.name == "FETCH") {
      if (const value* f = mb::imap::fetch_item(r, "FLAGS"))
        flags += (flags.empty() ? "" : ", ") + std::to_string(*r.number) + ": " + flags_text(*f);
    }
  }
  if (counts) mb::log::debug("new messages {exists: " + exists + ", recent: " + recent + "}");
  if (!flags.empty()) mb::log::debug("flags changed: {" + flags + "}");
}

}  // namespace

IMAP4Client::IMAP4Client(std::string username, std::string password,
                         std::shared_ptr<ConnResult> conn_result)
    : username(std::move(username)),
      password(std::move(password)),
      conn_result(std::move(conn_result)) {}

void IMAP4Client::onLost() {
  if (!connected) return;
  connected = false;
  if (auto listener = lost_listener.lock()) listener->onConnectionLost(*this);
}

namespace {
// Clients that have logged in, for logoutAll; expired entries are pruned as
// new ones come.
std::vector<std::weak_ptr<IMAP4Client>>& logged_in_clients() {
  static auto& clients = *new std::vector<std::weak_ptr<IMAP4Client>>();
  return clients;
}
}  // namespace

void IMAP4Client::onLoginSuccess() {
  if (!conn_result) return;
  auto& clients = logged_in_clients();
  std::erase_if(clients, [](const std::weak_ptr<IMAP4Client>& c) { return c.expired(); });
  clients.push_back(weak_from_this());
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

void IMAP4Client::connectionMade(std::shared_ptr<mb::imap::connection> conn) {
  conn_ = std::move(conn);
  connected = true;
  std::weak_ptr<IMAP4Client> weak = weak_from_this();
  conn_->set_lost_handler([weak](const std::string& reason) {
    if (auto self = weak.lock()) self->onConnectionLost(reason);
  });
  conn_->set_unsolicited_handler(
      [](const response& r) { log_unsolicited({r}, false, false); });
  const response& greeting = conn_->greeting();
  if (greeting.code == "CAPABILITY")
    for (const auto& cap : greeting.code_args) capabilities_.push_back(cap.text);
}

void IMAP4Client::onConnectionLost(const std::string& reason) {
  mb::log::debug("connection lost: " + reason);
  onLoginFailed(std::make_exception_ptr(command_error(command_error::kind::lost, reason)));
  onLost();
}

bool IMAP4Client::is_tls() const { return conn_ && conn_->is_tls(); }

asio::awaitable<mb::imap::command_result> IMAP4Client::run(mb::imap::command cmd, expects what) {
  if (!conn_) throw command_error(command_error::kind::lost, "not connected");
  auto result = co_await conn_->execute(std::move(cmd));
  log_unsolicited(result.untagged, what == expects::counts, what == expects::fetch);
  co_return result;
}

bool IMAP4Client::offers(std::string_view cap) const {
  return std::any_of(capabilities_.begin(), capabilities_.end(), [&](const std::string& c) {
    return c.size() == cap.size() &&
           std::equal(c.begin(), c.end(), cap.begin(),
                      [](char a, char b) { return std::toupper(a) == std::toupper(b); });
  });
}

asio::awaitable<void> IMAP4Client::login() {
  auto ask_capabilities = [this]() -> asio::awaitable<void> {
    auto result = co_await run(mb::imap::make_command("CAPABILITY"), expects::nothing);
    capabilities_.clear();
    for (const auto& r : result.untagged)
      if (r.name == "CAPABILITY")
        for (const auto& cap : r.data) capabilities_.push_back(cap.text);
  };
  auto offers = [this](std::string_view cap) { return this->offers(cap); };
  if (capabilities_.empty()) co_await ask_capabilities();
  if (!conn_->is_tls() && offers("STARTTLS")) {
    auto starttls = mb::imap::make_command("STARTTLS");
    starttls.starts_tls = true;
    co_await run(std::move(starttls), expects::nothing);
    co_await ask_capabilities();
  }
  // Decided on the capabilities after TLS: those from before it are unproven.
  if (auto refusal = mb::imap::login_refusal(conn_->is_tls(), offers("LOGINDISABLED"), config::allow_plain_login())) {
    throw std::runtime_error(*refusal);
  }
  auto cmd = mb::imap::make_command("LOGIN " + mb::imap::quote(username) + " " +
                                    mb::imap::quote(password));
  cmd.label = "LOGIN " + mb::imap::quote(username) + " ***";
  adopt_login_capabilities(co_await run(std::move(cmd), expects::nothing));
  if (offers("ID")) co_await identify();
}

void IMAP4Client::adopt_login_capabilities(const mb::imap::command_result& login) {
  // Servers may list more once the user is known; without that list the one
  // from before LOGIN still holds.
  if (login.tagged.code != "CAPABILITY") return;
  capabilities_.clear();
  for (const auto& cap : login.tagged.code_args) capabilities_.push_back(cap.text);
}

asio::awaitable<void> IMAP4Client::identify() {
  // Some large providers refuse SELECT ("Unsafe Login") to clients that never
  // say who they are. The answer carries nothing we use, and a server that
  // rejects ID still lets us in; only a lost connection ends the login.
  std::string refusal;
  try {
    co_await run(mb::imap::make_command("ID (\"name\" \"mailbackend\" \"version\" " +
                                        mb::imap::quote(MB_VERSION) + ")"),
                 expects::nothing);
  } catch (const command_error& e) {
    if (e.why() == command_error::kind::lost) throw;
    refusal = e.what();
  }
  if (!refusal.empty()) mb::log::debug("ID refused: " + refusal);
}

asio::awaitable<std::vector<IMAP4Client::ListEntry>> IMAP4Client::list(std::string_view reference,
                                                                       std::string_view pattern) {
  auto result = co_await run(
      mb::imap::make_command("LIST " + mb::imap::quote(reference) + " " + mb::imap::quote(pattern)),
      expects::nothing);
  std::vector<ListEntry> out;
  for (const auto& r : result.untagged) {
    if (r.name != "LIST" || r.data.size() < 3 || r.data[0].type != value::kind::list) continue;
    ListEntry e;
    for (const auto& f : r.data[0].items) e.flags.push_back(f.text);
    e.delimiter = r.data[1].text;
    e.name = r.data[2].text;
    out.push_back(std::move(e));
  }
  co_return out;
}

asio::awaitable<json::object> IMAP4Client::open_mailbox(std::string_view verb,
                                                        std::string_view mailbox) {
  auto result = co_await run(
      mb::imap::make_command(std::string(verb) + " " + mb::imap::astring(mailbox)), expects::counts);
  json::object info;
  for (const auto& r : result.untagged) {
    if (r.number && (r.name == "EXISTS" || r.name == "RECENT")) {
      info[r.name] = *r.number;
    } else if (r.name == "FLAGS" && !r.data.empty()) {
      info["FLAGS"] = flag_array(r.data[0]);
    } else if (r.status == "OK" && !r.code.empty()) {
      if (r.code == "PERMANENTFLAGS" && !r.code_args.empty())
        info["PERMANENTFLAGS"] = flag_array(r.code_args[0]);
      else if (!r.code_args.empty() && r.code_args[0].type == value::kind::number)
        info[r.code] = r.code_args[0].number;  // UIDVALIDITY, UIDNEXT, UNSEEN
    }
  }
  info["READ-WRITE"] = result.tagged.code == "READ-WRITE";
  const json::value* validity = info.if_contains("UIDVALIDITY");
  if (validity != nullptr && validity->is_number() && validity->to_number<std::uint64_t>() <= UINT32_MAX)
    uidvalidity_[std::string(mailbox)] = validity->to_number<std::uint32_t>();
  else
    uidvalidity_.erase(std::string(mailbox));
  co_return info;
}

asio::awaitable<json::object> IMAP4Client::examine(std::string_view mailbox) {
  return open_mailbox("EXAMINE", mailbox);
}

asio::awaitable<json::object> IMAP4Client::select(std::string_view mailbox) {
  return open_mailbox("SELECT", mailbox);
}

asio::awaitable<std::vector<response>> IMAP4Client::fetch(std::string_view set,
                                                          std::string_view items, bool uid) {
  auto result = co_await run(mb::imap::make_command(std::string(uid ? "UID FETCH " : "FETCH ") +
                                                    std::string(set) + " " + std::string(items)),
                             expects::fetch);
  std::vector<response> out;
  for (auto& r : result.untagged)
    if (r.name == "FETCH" && r.number) out.push_back(std::move(r));
  co_return out;
}

namespace {
mb::imap::command store_command(std::string_view set, std::string_view how,
                                const std::vector<std::string>& flags) {
  std::string list;
  for (const auto& f : flags) {
    // Flags are atoms ("\Seen"); anything else would break the command.
    if (f.empty() || f.find_first_of(" ()\"{\r\n") != std::string::npos || f.find('\0') != std::string::npos)
      throw std::invalid_argument("not a flag: " + f);
    list += (list.empty() ? "" : " ") + f;
  }
  return mb::imap::make_command("UID STORE " + std::string(set) + " " + std::string(how) + " (" +
                                list + ")");
}
}  // namespace

asio::awaitable<void> IMAP4Client::uidStore(std::string_view set, std::string_view how,
                                            const std::vector<std::string>& flags) {
  co_await run(store_command(set, how, flags), expects::fetch);
}

asio::awaitable<void> IMAP4Client::uidCopy(std::string_view set, std::string_view mailbox) {
  co_await run(mb::imap::make_command("UID COPY " + std::string(set) + " " +
                                      mb::imap::astring(mailbox)),
               expects::nothing);
}

asio::awaitable<void> IMAP4Client::expunge() {
  co_await run(mb::imap::make_command("EXPUNGE"), expects::counts);
}

asio::awaitable<void> IMAP4Client::uidExpunge(std::string_view set) {
  co_await run(mb::imap::make_command("UID EXPUNGE " + std::string(set)), expects::counts);
}

asio::awaitable<void> IMAP4Client::append(std::string_view mailbox, std::string message) {
  co_await run(mb::imap::make_literal_command("APPEND " + mb::imap::astring(mailbox) + " ()",
                                              std::move(message)),
               expects::nothing);
}

asio::awaitable<std::uint32_t> IMAP4Client::ensureSelected(std::string_view mailbox) {
  if (!conn_) throw command_error(command_error::kind::lost, "not connected");
  const auto& selected = conn_->selected();
  if (selected && selected->name == mailbox) {
    co_await run(mb::imap::make_command("NOOP"), expects::counts);
    // A NOOP cannot deselect; the count now includes what it reported.
    if (const auto& now = conn_->selected(); now && now->name == mailbox) co_return now->exists;
  }
  const json::object status = co_await open_mailbox("SELECT", mailbox);
  const json::value* exists = status.if_contains("EXISTS");
  co_return exists != nullptr && exists->is_number() ? exists->to_number<std::uint32_t>() : 0;
}

asio::awaitable<void> IMAP4Client::logoutAll(std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto pending = std::make_shared<std::size_t>(0);
  auto all_done = std::make_shared<mb::async::one_shot>(ex);
  for (const auto& weak : logged_in_clients()) {
    auto client = weak.lock();
    if (!client || !client->conn_ || client->conn_->is_lost()) continue;
    client->lost_listener.reset();
    ++*pending;
    auto conn = client->conn_;
    asio::co_spawn(ex, conn->execute(mb::imap::make_command("LOGOUT")),
                   [conn, pending, all_done](std::exception_ptr, mb::imap::command_result) {
                     // The server closes after its answer; close our side too.
                     conn->abort("logged out");
                     if (--*pending == 0) all_done->fire();
                   });
  }
  if (*pending == 0) co_return;
  asio::steady_timer timer(ex, limit);
  timer.async_wait([all_done](const boost::system::error_code&) { all_done->fire(); });
  co_await all_done->wait();
  timer.cancel();
}

std::optional<std::uint32_t> IMAP4Client::uidValidity(std::string_view mailbox) const {
  const auto it = uidvalidity_.find(mailbox);
  if (it == uidvalidity_.end()) return std::nullopt;
  return it->second;
}

// --- IMAP4ClientFactory ------------------------------------------------------

IMAP4ClientFactory::IMAP4ClientFactory(std::string username, std::string password,
                                       std::shared_ptr<ConnResult> result)
    : conn_result(result),
      client_(std::make_shared<IMAP4Client>(std::move(username), std::move(password),
                                            std::move(result))) {}

std::shared_ptr<IMAP4Client> IMAP4ClientFactory::buildProtocol() {
  if (!client_) return nullptr;
  client_->factory = weak_from_this();
  return std::move(client_);
}

// --- loginImap ---------------------------------------------------------------

namespace {

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

asio::awaitable<void> connect_and_login(std::shared_ptr<IMAP4ClientFactory> factory,
                                        std::string host, std::uint16_t port,
                                        mb::net::security sec,
                                        mb::imap::connection_options options) {
  std::shared_ptr<IMAP4Client> client;
  try {
    auto conn = co_await mb::imap::connection::open(host, port, sec, options);
    client = factory->buildProtocol();
    if (!client) throw std::logic_error("login factory used twice");
    client->connectionMade(std::move(conn));
    co_await client->login();
  } catch (const std::exception& e) {
    mb::log::debug(std::string("login failed: ") + e.what());
    auto failure = std::current_exception();
    if (client)
      client->onLoginFailed(failure);
    else
      factory->conn_result->fail(failure);
    co_return;
  }
  mb::log::debug("on login success");
  client->onLoginSuccess();
}

}  // namespace

void loginImap(const Account& ac, std::shared_ptr<ConnResult> conn_result,
               mb::imap::connection_options options) {
  if (!is_ascii(ac.username)) throw std::invalid_argument("the user name contains characters outside ASCII");
  if (!is_ascii(ac.password)) throw std::invalid_argument("the password contains characters outside ASCII");
  auto factory = std::make_shared<IMAP4ClientFactory>(ac.username, ac.password, conn_result);
  mb::log::debug("ready to login (" + ac.username + ", " + ac.imap_host + ", " +
                 std::to_string(ac.imap_port) + ")");
  // 993 is TLS from the first byte by assignment; a plain hello there only
  // hangs until the server gives up.
  bool tls = ac.imap_ssl || ac.imap_port == 993;
  if (ac.imap_port <= 0 || ac.imap_port > 65535) {
    factory->conn_result->fail(std::make_exception_ptr(
        std::invalid_argument("IMAP port " + std::to_string(ac.imap_port) + " is not a port")));
    return;
  }
  asio::co_spawn(conn_result->get_executor(),
                 connect_and_login(factory, ac.imap_host, static_cast<std::uint16_t>(ac.imap_port),
                                   tls ? mb::net::security::tls : mb::net::security::plain, options),
                 asio::detached);
}
