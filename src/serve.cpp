#include "serve.h"

#include <exception>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "config/config.h"
#include "db/dao.h"
#include "graceful_stop.h"
#include "handle/handler_tree.h"
#include "handle/result_formatter.h"
#include "http/server.h"
#include "log/log.h"
#include "platform/listener.h"
#include "port_choice.h"
#include "serivces/account_manager.h"
#include "serivces/oauth_signins.h"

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

// Refused requests get 403 with a status 0 envelope that says why, and no
// Access-Control-Allow-Origin: no page reads even the refusal.
mb::http::gate admission_gate(mb::http::admission_policy policy, OAuthSignIns& sign_ins) {
  return [policy = std::move(policy), &sign_ins](std::string_view target,
                                                 const mb::http::header_list& headers) -> std::optional<mb::http::response> {
    const auto reason = mb::http::refusal_reason(policy, headers, expected_sign_in_redirect(sign_ins, target));
    if (!reason) return std::nullopt;
    mb::log::info(*reason);
    return mb::http::response{403, {{"Content-type", "application/json; charset=utf-8"}}, ResultFormatter(0, *reason).dumps()};
  };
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

}  // namespace

int start_serve(const StartOptions& options) {
  const std::string& listen_address = options.listen;
  uint16_t port = choose_port(options.port, listen_address);
  // The store facade is set up with the table, after the store file exists.
  OAuthSignIns& sign_ins = OAuthSignIns::instance();
  const HandlerTree tree = generate_tree({MailDao::instance(), AccountManager::instance(), sign_ins});

  // One thread runs everything; the hint lets Asio skip internal locking.
  boost::asio::io_context ioc(1);
  std::unique_ptr<mb::http::server> listening;
  for (int attempt = 1; !listening; ++attempt) {
    try {
      listening = std::make_unique<mb::http::server>(
          ioc, listen_address, port, [&tree](mb::http::request req) { return tree.dispatch(std::move(req)); },
          admission_gate({port, listen_address, options.allow_origins}, sign_ins));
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
    const GracefulStop graceful_stop(ioc, server);
    ioc.run();
  } catch (const std::exception& e) {
    mb::log::error("cannot listen on " + listen_address + " port " + std::to_string(port) + ": " + e.what());
    return 1;
  }
  return 0;
}
