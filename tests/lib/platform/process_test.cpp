// The platform's process services that behave the same everywhere: a shell
// command's output, and a listener that nobody else can bind beside.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/listener.h"
#include "platform/process.h"

namespace {

namespace asio = boost::asio;

TEST(PlatformProcess, ShellCommandOutputIsRead) {
  // "echo" is a command of both shells, sh and cmd.exe.
  const std::string out = mb::platform::run_shell_command("echo mailbackend-port-check");
  EXPECT_NE(out.find("mailbackend-port-check"), std::string::npos) << out;
}

TEST(PlatformListener, NoSecondSocketBindsTheListenersPort) {
  // The hijack a shared-address option would allow: another program binding
  // the service's port with SO_REUSEADDR and answering in its place.
  asio::io_context ioc;
  asio::ip::tcp::acceptor service(ioc);
  service.open(asio::ip::tcp::v4());
  mb::platform::set_listener_options(service);
  service.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
  service.listen();

  asio::ip::tcp::acceptor intruder(ioc);
  intruder.open(asio::ip::tcp::v4());
  intruder.set_option(asio::socket_base::reuse_address(true));
  boost::system::error_code ec;
  intruder.bind({asio::ip::make_address_v4("127.0.0.1"), service.local_endpoint().port()}, ec);
  EXPECT_TRUE(ec) << "a second socket bound the listening port";
}

}  // namespace
