#pragma once
// A small HTTP/1.1 server on the event loop. Beast lives only in server.cpp;
// this header is all the rest of the code sees.
//
// Each connection is one coroutine on the io_context that the server was made
// with: it reads a request with a fresh parser, hands it to the handler,
// writes the handler's response, and repeats while the client keeps the
// connection alive. The handler runs on the loop thread and may take as long
// as it needs. Budgets, each refused before the handler is called (and the
// connection closed): a request head and body must arrive within 60 s of its
// first byte (the connection is dropped); a body over body_limit gets 413, a
// form of more than max_form_fields fields 413, and a body that would take
// the bodies held at once (read, or waiting for their reply) over
// bodies_budget gets 503. A gate sees each request head before its body is
// read and may refuse it with a response of its own. Every reply, the
// server's own and the handler's, carries X-Content-Type-Options: nosniff.
//
// Open connections are kept below the process's descriptor limit (less a
// reserve for the store and the mail connections): when a new client would
// pass it, or accept finds no descriptor left, the connection that has
// waited longest for a request head is closed to make room.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/admission.h"
#include "http/args.h"

namespace boost::asio {
class io_context;
}

namespace mb::http {

struct request {
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // the request target as sent, query included
  std::string path;    // the target's path, not percent-decoded, without the query
  header_list headers;
  args_map args;       // query-string fields, then form-body fields
};

struct response {
  unsigned status = 200;
  header_list headers;
  std::string body;
};

// Called once per request; its response is written back. Exceptions it lets
// out become a bare 500 (the service's own frame never lets one out).
using handler = std::function<boost::asio::awaitable<response>(request)>;

// Given a request's target and headers before its body is read: nothing to
// let it through, or the response that refuses it.
using gate = std::function<std::optional<response>(std::string_view target, const header_list&)>;

constexpr std::size_t default_body_limit = 64 * 1024 * 1024;
constexpr std::size_t bodies_budget = 256 * 1024 * 1024;

class server {
 public:
  // Binds and listens at once; throws std::system_error when the address is
  // not valid or the port cannot be had.
  server(boost::asio::io_context& ioc, const std::string& address, uint16_t port, handler h, gate g = {},
         std::size_t body_limit = default_body_limit);
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // Listens on `address` too, on the same port, before start(); throws
  // std::system_error as the constructor does.
  void also_listen(const std::string& address);
  // Starts accepting on the io_context.
  void start();
  // Accepts no more connections, and starts no more requests: one read on a
  // connection already open gets 503 and the connection closes. Requests
  // under way finish and get their replies.
  void stop_accepting();
  // Requests read and not yet answered (their reply not yet written).
  std::size_t requests_in_flight() const;
  uint16_t port() const;

  struct impl;  // opaque: Beast and Asio state, defined in server.cpp

 private:
  // Shared with the accept loop and every connection coroutine, so state
  // outlives whichever of them ends last.
  std::shared_ptr<impl> impl_;
};

}  // namespace mb::http
