// The port the service holds: on [::1] as well as 127.0.0.1, so a client
// that reaches "localhost" over IPv6 finds the service and no other program.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <string>

#include <gtest/gtest.h>

#include "harness/service.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One GET over IPv6 loopback; the whole answer.
std::string get_over_ipv6(uint16_t port, const std::string& target) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  // Throws when there is no IPv6 loopback or nobody listens there; the caller decides what that
  // means.
  socket.connect({asio::ip::make_address("::1"), port});
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: [::1]:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::string answer;
  boost::system::error_code ec;
  // Reads until the server closes, which the "Connection: close" header brings about. The end of
  // the stream is reported as an error, so it goes into ec; without ec this call would throw after
  // every complete answer.
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  return answer;
}

TEST(Port, TheServiceAnswersOnIpv6LoopbackToo) {
  mb_test::Service svc;
  std::string answer;
  try {
    answer = get_over_ipv6(svc.port(), "/test");
  } catch (const boost::system::system_error& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  EXPECT_NE(answer.find("\"data\": \"ceshi\""), std::string::npos) << answer;
}

TEST(Port, AnotherProgramOnIpv6LoopbackMovesTheServiceOn) {
  asio::io_context ioc;
  tcp::acceptor squatter(ioc);
  boost::system::error_code ec;
  squatter.open(tcp::v6(), ec);
  // Each step runs only if those before it succeeded, so ec keeps the first failure for the one
  // check below. With v6_only the socket takes no IPv4 traffic, which leaves the same port number
  // free on 127.0.0.1.
  if (!ec) squatter.set_option(asio::ip::v6_only(true), ec);
  if (!ec) squatter.bind({asio::ip::make_address("::1"), 0}, ec);
  if (!ec) squatter.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  const uint16_t port = squatter.local_endpoint().port();

  mb_test::ServiceOptions options;
  options.port = port;
  mb_test::Service svc(options);
  // The IPv4 side of the first port was free, so moving on shows that a port counts as taken when
  // only [::1] is held.
  EXPECT_GT(svc.port(), port);
  EXPECT_NE(svc.log().find("cannot listen on 127.0.0.1 port " + std::to_string(port)), std::string::npos)
      << svc.log();
  // The new port has to answer on both loopback addresses, here on IPv6 and below through the
  // ordinary client.
  EXPECT_NE(get_over_ipv6(svc.port(), "/test").find("ceshi"), std::string::npos);
  EXPECT_EQ(svc.get("/test").json().at("data"), "ceshi");
}

}  // namespace
