#pragma once
// A byte-transparent TCP proxy on 127.0.0.1 between the service and a real
// server, for the network faults a real server will not produce on demand:
//   mb::test::FaultProxy proxy(dovecot.plain_port());
//   proxy.cut(FaultProxy::to_client, "}\r\n", 20);  // 20 bytes into a literal
// The account then uses proxy.port() as its IMAP port.
//
// One thread polls every socket. Bytes are read as they come and forwarded
// in order; a cut forwards exactly up to the chosen byte and then closes both
// sides of the connection (the peers see an orderly end of stream). Because
// the proxy never looks inside the bytes except to find a cut's pattern, TLS
// through it still works end to end.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace mb::test {

class FaultProxy {
 public:
  enum direction { to_server = 0, to_client = 1 };

  explicit FaultProxy(std::uint16_t target_port);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  std::uint16_t port() const { return port_; }

  // Arms one cut in `dir`, counted from now: once `pattern` has gone by
  // (empty: at once), `after` more bytes pass and then the connection that
  // carried them is closed. Cuts armed one after another take effect in
  // that order: a cut is looked for once the one before it has been placed.
  void cut(direction dir, std::string pattern, std::size_t after);
  // Holds every byte in both directions until stall(false).
  void stall(bool on);
  // Connections accepted while on carry nothing either way until it is
  // turned off; the others go on as before.
  void hold_new_connections(bool on);
  // Holds each chunk this long before forwarding it.
  void delay(std::chrono::milliseconds d);

  int cuts_done() const;
  bool cut_armed() const;  // a cut is armed or placed and not yet done
  int connections_accepted() const;
  int connections_open() const;
  // Bytes read from one side and not yet written to the other.
  std::size_t held_bytes() const;

  struct state;  // sockets and buffers, defined in fault_proxy.cpp

 private:
  void run();
  void wake();

  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  std::uint16_t target_port_;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::unique_ptr<state> state_;
  std::thread thread_;
};

}  // namespace mb::test
