#include "serve.h"

#include <exception>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "allowed_origins.h"
#include "config/config.h"
#include "db/dao.h"
#include "db/search_index.h"
#include "graceful_stop.h"
#include "handle/handler_tree.h"
#include "handle/result_formatter.h"
#include "http/server.h"
#include "log/log.h"
#include "platform/listener.h"
#include "port_choice.h"
#include "serivces/account_manager.h"
#include "serivces/oauth_signins.h"
#include "serivces/sync_state.h"
#include "service_key.h"

namespace {

// The one navigation a browser is sent to make here: the redirect back from
// a provider's sign-in page, to /oauth_callback with the state of a sign-in
// that waits for it. Any other state, or none, is refused like any navigation.
bool expected_sign_in_redirect(OAuthSignIns& sign_ins, std::string_view target) {
  const size_t query = target.find('?');
  if (target.substr(0, query) != "/oauth_callback" || query == std::string_view::npos) return false;
  mb::http::args_map args;
  mb::http::parse_urlencoded(target.substr(query + 1), args);
  const auto state = args.find("state");
  return state != args.end() && state->second.size() == 1 && sign_ins.awaiting_callback(state->second.front());
}

// A refusal: the status 0 envelope that says why, logged at info level. It
// carries Access-Control-Allow-Origin so the developer of a refused page can
// read why, and nothing else: no credentials, no other headers or methods,
// and no route has run.
mb::http::response refusal(unsigned status, const std::string& reason, mb::http::header_list more = {}) {
  mb::log::info(reason);
  mb::http::header_list headers = {{"Content-type", "application/json; charset=utf-8"},
                                   {"Access-Control-Allow-Origin", "*"}};
  for (auto& header : more) headers.push_back(std::move(header));
  return mb::http::response{status, std::move(headers), ResultFormatter(0, reason).dumps()};
}

// A request a browser page could forge gets 403 (the reason names the options
// that allow an origin); with a key required, one that does not show it gets
// 401. The redirect back from a provider's sign-in page cannot carry the key:
// /oauth_callback is guarded by the state of its sign-in instead.
mb::http::gate admission_gate(mb::http::admission_policy policy, OAuthSignIns& sign_ins,
                              std::optional<std::string> key) {
  return [policy = std::move(policy), &sign_ins, key = std::move(key)](
             std::string_view target, const mb::http::header_list& headers) -> std::optional<mb::http::response> {
    if (const auto reason = mb::http::refusal_reason(policy, headers, expected_sign_in_redirect(sign_ins, target)))
      return refusal(403, *reason);
    if (!key || target.substr(0, target.find('?')) == "/oauth_callback" ||
        shows_service_key(mb::http::find_header(headers, "Authorization"), *key))
      return std::nullopt;
    return refusal(401, missing_service_key_reason(), {{"WWW-Authenticate", "Bearer"}});
  };
}

// Anyone who reaches a port on another address than loopback can drive the
// service as its own client does.
void warn_if_reachable_from_the_network(const StartOptions& options) {
  if (options.listen.starts_with("127.")) return;
  if (!options.require_key) {
    mb::log::error("listening on " + options.listen +
                   ": every host of the network can drive the service (its mail, its passwords) unless the key "
                   "is required (--require-key)");
  } else {
    mb::log::error("listening on " + options.listen +
                   ": the key travels unencrypted, and every host that sees one request can drive the service");
  }
}

// The port check only reads what the system shows: a listener of another
// user, one Windows' netstat does not list (or lists in another language),
// or one that came after the check, leaves the port taken. Listening there
// then fails, and the search goes on upward as the check would have. Any
// other failure is final.
constexpr int kListenAttempts = 100;

// A client that connects to "localhost" may try ::1 first: the same port is
// held there too, so no other program listening on [::1] can answer in the
// service's place. A machine without IPv6 keeps the IPv4 listener alone; a
// port another program holds on [::1] counts as taken (thrown on).
void hold_ipv6_loopback(mb::http::server& server) {
  try {
    server.also_listen("::1");
  } catch (const boost::system::system_error& e) {
    if (mb::platform::port_taken(e.code())) throw;
    mb::log::debug(std::string("not listening on [::1]: ") + e.what());
  }
}

// What the requests work on and share. Made before the event loop and gone
// after it: the coroutine frames that the loop destroys with itself still
// refer to them.
struct ServiceState {
  explicit ServiceState(std::string db_path) : dao(std::move(db_path)) {}
  MailDao dao;  // last to go
  AccountManager accounts;
  OAuthSignIns sign_ins;
  SyncState sync;
};

// After the loop has stopped, and before it is destroyed: what other threads
// do for the loop finishes first, as it ends by handing the loop its outcome
// (the store's workers); the accounts' connections
// are sockets of the loop, so the registry lets go of them. What requests
// still hold goes with their frames, when the loop is destroyed.
void wind_down(ServiceState& state) {
  state.dao.db.conn.join_workers();
  state.accounts.removeAll();
}

// Owns the event loop; its destructor winds the service down before the loop
// goes, whichever way start_serve leaves.
struct EventLoop {
  explicit EventLoop(ServiceState& state) : state(state) {}
  ~EventLoop() { wind_down(state); }
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  ServiceState& state;
  // One thread runs everything; the hint lets Asio skip internal locking.
  boost::asio::io_context ioc{1};
};

}  // namespace

int start_serve(const StartOptions& options) {
  const std::string& listen_address = options.listen;
  warn_if_reachable_from_the_network(options);
  std::vector<std::string> origins = options.allow_origins;
  for (std::string& origin : read_allowed_origins(options.user_path)) origins.push_back(std::move(origin));
  std::optional<std::string> key;
  if (options.require_key) {
    try {
      // Before the port line: a client reads the file once it sees that.
      key = write_service_key(options.user_path);
    } catch (const std::exception& e) {
      mb::log::error(std::string("cannot write the service key, which --require-key needs: ") + e.what());
      return 1;
    }
  }
  uint16_t port = choose_port(options.port, listen_address);
  // The store facade is set up with the table, after the store file exists.
  ServiceState state(config::db_path());
  OAuthSignIns& sign_ins = state.sign_ins;
  const HandlerTree tree = generate_tree({state.dao, state.accounts, sign_ins, state.sync});

  EventLoop loop(state);
  boost::asio::io_context& ioc = loop.ioc;
  std::unique_ptr<mb::http::server> listening;
  for (int attempt = 1; !listening; ++attempt) {
    try {
      listening = std::make_unique<mb::http::server>(
          ioc, listen_address, port, [&tree](mb::http::request req) { return tree.dispatch(std::move(req)); },
          admission_gate({port, listen_address, origins}, sign_ins, key));
      if (listen_address == "127.0.0.1") hold_ipv6_loopback(*listening);
    } catch (const boost::system::system_error& e) {
      listening.reset();
      const std::string failure = "cannot listen on " + listen_address + " port " + std::to_string(port) + ": " + e.what();
      if (!mb::platform::port_taken(e.code()) || port == 65535 || attempt == kListenAttempts) {
        mb::log::error(failure);
        return 1;
      }
      mb::log::error(failure + "; trying the next port");
      port = choose_port(static_cast<uint16_t>(port + 1), listen_address);
    } catch (const std::exception& e) {
      mb::log::error("cannot listen on " + listen_address + " port " + std::to_string(port) + ": " + e.what());
      return 1;
    }
  }
  try {
    mb::http::server& server = *listening;
    // Reported once the socket listens: the client connects as soon as it
    // reads this line, so it must not come before.
    config::set_http_listener(listen_address, port);
    mb::log::info("port:" + std::to_string(port));
    server.start();
    // Mail not yet in the word indexes (new mail, and at the first start all
    // mail stored before them) is indexed whenever synchronisation pauses.
    boost::asio::co_spawn(ioc, search_index::keep_indexing(state.dao), boost::asio::detached);
    const GracefulStop graceful_stop(ioc, server, state.accounts.logged_in, state.dao);
    ioc.run();
  } catch (const std::exception& e) {
    mb::log::error("cannot listen on " + listen_address + " port " + std::to_string(port) + ": " + e.what());
    return 1;
  }
  return 0;
}
