#pragma once
// Real proxies from Debian on loopback for the connection tests: Dante's
// danted (SOCKS5), microsocks (SOCKS5 with a user and password: Dante checks
// those against the system's users) and tinyproxy (HTTP CONNECT), each
// listening on 127.0.0.1 and connecting out from an address of its own
// (127.0.0.2 Dante, 127.0.0.3 tinyproxy, 127.0.0.4 microsocks), so a server's
// log tells a connection that came through the proxy from a direct one. Dante
// and tinyproxy let through only the destination ports they are given; any
// other is refused.
// Stopped by pid in the destructor.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mb_test {
class ChildProcess;
class TempDir;
}  // namespace mb_test

namespace mb::test {

class SocksProxy {
 public:
  static constexpr const char* outgoing_address = "127.0.0.2";
  explicit SocksProxy(std::vector<std::uint16_t> allowed_ports);
  ~SocksProxy();
  std::uint16_t port() const { return port_; }
  std::string url() const { return "socks5://127.0.0.1:" + std::to_string(port_); }
  std::string log() const;

 private:
  std::unique_ptr<mb_test::TempDir> dir_;
  std::unique_ptr<mb_test::ChildProcess> process_;
  std::uint16_t port_ = 0;
};

class UserSocksProxy {
 public:
  static constexpr const char* outgoing_address = "127.0.0.4";
  UserSocksProxy(std::string user, std::string password);
  ~UserSocksProxy();
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& user, const std::string& password) const;

 private:
  std::unique_ptr<mb_test::ChildProcess> process_;
  std::uint16_t port_ = 0;
};

class ConnectProxy {
 public:
  static constexpr const char* outgoing_address = "127.0.0.3";
  // With a user, Basic credentials are required.
  ConnectProxy(std::vector<std::uint16_t> allowed_ports, std::string user = {}, std::string password = {});
  ~ConnectProxy();
  std::uint16_t port() const { return port_; }
  // With the credentials given, or others.
  std::string url(const std::string& user = {}, const std::string& password = {}) const;
  std::string log() const;

 private:
  std::unique_ptr<mb_test::TempDir> dir_;
  std::unique_ptr<mb_test::ChildProcess> process_;
  std::uint16_t port_ = 0;
};

}  // namespace mb::test
