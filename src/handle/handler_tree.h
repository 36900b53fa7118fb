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

class HandlerTree {
 public:
  using Factory = std::unique_ptr<BaseHandler> (*)();

  // Binds `path` ("/name") to the handler class H; a fresh H serves each request.
  template <class H>
  void add(std::string path) {
    routes_.emplace_back(std::move(path), +[]() -> std::unique_ptr<BaseHandler> { return std::make_unique<H>(); });
  }

  // The factory for exactly this path (bytes compared as sent: "/Test",
  // "/test/" and "/" name no route), or null.
  Factory find(std::string_view path) const;

  // Serves one request: 404 for a path that names no route, 405 for a method
  // other than GET and POST, otherwise a fresh handler's reply.
  boost::asio::awaitable<mb::http::response> dispatch(mb::http::request req) const;

 private:
  std::vector<std::pair<std::string, Factory>> routes_;
};

HandlerTree generate_tree();
