#pragma once
// TCP on 127.0.0.1 for the test servers and clients: a listening socket on a
// port the kernel picks (or a given address and port), a port that was free
// a moment ago, and a blocking connection.
#include <cstdint>
#include <string>

namespace mb::test {

struct LoopbackListener {
  int fd = -1;  // the caller closes it
  std::uint16_t port = 0;
};

// A socket bound to `address` (a loopback address) and `port` (0: one the
// kernel picks), listening with `backlog`. Throws std::runtime_error when it
// cannot.
LoopbackListener listen_on_loopback(int backlog, const std::string& address = "127.0.0.1", std::uint16_t port = 0);

// A port of 127.0.0.1 that was free a moment ago (bound, then released).
// Whoever binds it later may find it taken in between.
std::uint16_t free_port();

// A blocking TCP connection to 127.0.0.1:`port`; its descriptor, or -1.
int connect_loopback(std::uint16_t port);

}  // namespace mb::test
