/*
 * Opens IPv4 stream sockets for tests, each marked close-on-exec. free_port borrows a listener
 * just long enough to learn its port, and both listen_on_loopback and connect_loopback hand the
 * caller a descriptor to close. They report failure differently: the listener throws, the
 * connection gives -1.
 */
#include "harness/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace mb::test {

LoopbackListener listen_on_loopback(int backlog, const std::string& address, std::uint16_t port) {
  // Close-on-exec: the binary a test starts must not inherit a test server's
  // listener (it would keep the port open after the server closed it).
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("cannot open a socket");
  // Lets a given port be bound again while old connections on it are still in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  socklen_t len = sizeof sa;
  // The order matters: getsockname comes after bind, when a port of 0 has been replaced in the
  // socket's address by the one the kernel chose.
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port));
  }
  return {fd, ntohs(sa.sin_port)};
}

std::uint16_t free_port() {
  const LoopbackListener probe = listen_on_loopback(1);
  ::close(probe.fd);
  return probe.port;
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace mb::test
