// A console Ctrl+Break reaches the stop's handler on the event loop.
#include <windows.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include "platform/stop_request.h"

namespace {

TEST(PlatformStopRequest, ConsoleEventsReachTheLoop) {
  boost::asio::io_context ioc;
  std::vector<std::string> asked;
  mb::platform::stop_request request(ioc, [&](const std::string& what) {
    asked.push_back(what);
    ioc.stop();
  });
  // Posting raises the event from inside the running loop, after the request is set up. Group 0
  // addresses the processes that share this console, including this one.
  boost::asio::post(ioc, [] { ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0); });
  // The handler's stop ends this early; a lost event fails the comparison after ten seconds.
  ioc.run_for(std::chrono::seconds(10));
  EXPECT_EQ(asked, std::vector<std::string>{"Ctrl+Break"});
}

}  // namespace
