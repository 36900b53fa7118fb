#pragma once
// Shared by the fault, crash, load and hostile-input tests: the switch for
// the long variants, a request that must come back as exactly one envelope,
// and counting in the service's log.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

#include "harness/http_client.h"
#include "harness/process_usage.h"

namespace mb_test {

// The long variants (thousands of messages, dozens of faults) run only when
// MB_LONG_TESTS=1; otherwise the short ones stand in for them.
inline bool long_tests() {
  const char* v = std::getenv("MB_LONG_TESTS");
  return v != nullptr && std::string_view(v) == "1";
}

// A seed for the random fault points: MB_FAULT_SEED when set (to replay a
// failure), else a fresh one. Printed so a failing run can be replayed.
inline unsigned fault_seed() {
  const char* v = std::getenv("MB_FAULT_SEED");
  const unsigned seed = v != nullptr ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : std::random_device{}();
  std::printf("fault seed: %u (MB_FAULT_SEED replays it)\n", seed);
  return seed;
}

// Sends one POST on a connection of its own and gives the JSON envelope of
// the reply. Throws unless exactly one HTTP 200 response holding exactly one
// envelope came back before the service closed the connection, within
// `deadline` (so a request that never ends fails the test instead of
// hanging it).
inline boost::json::object one_envelope(uint16_t port, const std::string& route, const Fields& fields,
                                        std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
  HttpClient client(port);
  client.timeout = deadline;
  const std::string body = form_encode(fields);
  const std::string bytes = client.exchange("POST " + route +
                                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\n\r\n" + body);
  const std::size_t head_end = bytes.find("\r\n\r\n");
  if (bytes.rfind("HTTP/1.1 200 ", 0) != 0 || head_end == std::string::npos)
    throw std::runtime_error(route + ": not one HTTP 200 response: " + bytes.substr(0, 200));
  const std::string head = bytes.substr(0, head_end);
  const std::size_t cl = head.find("Content-Length: ");
  if (cl == std::string::npos) throw std::runtime_error(route + ": response without Content-Length");
  const std::size_t length = std::stoul(head.substr(cl + 16));
  if (bytes.size() != head_end + 4 + length)
    throw std::runtime_error(route + ": " + std::to_string(bytes.size() - head_end - 4) +
                             " bytes after the head, announced " + std::to_string(length));
  boost::json::value v = boost::json::parse(bytes.substr(head_end + 4));
  boost::json::object& envelope = v.as_object();
  if (envelope.size() != 3 || !envelope.contains("status") || !envelope.contains("errmsg") ||
      !envelope.contains("data"))
    throw std::runtime_error(route + ": not an envelope: " + boost::json::serialize(v));
  return std::move(envelope);
}

inline std::size_t occurrences(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace mb_test
