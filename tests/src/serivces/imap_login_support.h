#pragma once
// Shared by the login tests: one login through loginImap, its client or its
// failure's text, and the command labels it sent.
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "serivces/account_manager.h"
#include "serivces/imap.h"

namespace imap_login_support {

struct Outcome {
  std::shared_ptr<IMAP4Client> client;
  std::string failure;
  // Command labels in the order sent; commands issued after the login keep
  // being added, so it is shared with the connection's trace.
  std::shared_ptr<std::vector<std::string>> sent = std::make_shared<std::vector<std::string>>();
  const std::vector<std::string>& wire() const { return *sent; }
};

// Logs in and waits for the login result.
inline boost::asio::awaitable<Outcome> login(const Account& ac, mb::imap::connection_options options = {}) {
  Outcome out;
  options.trace = [sent = out.sent](const std::string& label) { sent->push_back(label); };
  auto result = std::make_shared<ConnResult>(co_await boost::asio::this_coro::executor);
  loginImap(ac, result, options);
  try {
    out.client = co_await result->wait();
  } catch (const std::exception& e) {
    out.failure = e.what();
  }
  co_return out;
}

}  // namespace imap_login_support
