#pragma once
// The route table: one-segment paths, each bound to a handler class. Built
// once at start-up by generate_tree() and never changed afterwards.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "handle/base_handler.h"
#include "http/server.h"

class AccountManager;
class MailDao;
class OAuthSignIns;
class SyncState;

// What the handlers work on: the store, the account registry, the browser
// sign-ins under way and what the synchronisation requests share. The
// service makes one of each at start-up; a test can bring its own.
struct HandlerServices {
  MailDao& dao;
  AccountManager& accounts;
  OAuthSignIns& sign_ins;
  SyncState& sync;
};

// A fresh handler of class H on `services`, as the route table makes one for
// each request.
template <class H>
std::unique_ptr<H> make_handler(const HandlerServices& services) {
  auto handler = std::make_unique<H>();
  handler->mail_dao = &services.dao;
  handler->account_manager = &services.accounts;
  handler->oauth_sign_ins = &services.sign_ins;
  handler->sync_state = &services.sync;
  return handler;
}

class HandlerTree {
 public:
  using Factory = std::unique_ptr<BaseHandler> (*)(const HandlerServices&);

  explicit HandlerTree(HandlerServices services) : services_(services) {}

  // Binds `path` ("/name") to the handler class H; a fresh H serves each request.
  template <class H>
  void add(std::string path) {
    routes_.emplace_back(std::move(path), +[](const HandlerServices& services) -> std::unique_ptr<BaseHandler> {
      return make_handler<H>(services);
    });
  }

  // The factory for exactly this path (bytes compared as sent: "/Test",
  // "/test/" and "/" name no route), or null.
  Factory find(std::string_view path) const;

  // Serves one request: 404 for a path that names no route, 405 for a method
  // other than GET and POST, otherwise a fresh handler's reply.
  boost::asio::awaitable<mb::http::response> dispatch(mb::http::request req) const;

 private:
  HandlerServices services_;
  std::vector<std::pair<std::string, Factory>> routes_;
};

// The service's route table, its handlers working on `services`.
HandlerTree generate_tree(HandlerServices services);
