// A console Ctrl+Break reaches the stop's handler on the event loop.
#include <windows.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "platform/stop_request.h"

namespace {

TEST(PlatformStopRequest, ConsoleEventsReachTheLoop) {
  // A test runner may start this program without a console (its output
  // piped); a console event needs one. Where one is attached already, this
  // fails and changes nothing.
  ::AllocConsole();
  boost::asio::io_context ioc;
  std::vector<std::string> asked;
  mb::platform::stop_request request(ioc, [&](const std::string& what) {
    asked.push_back(what);
    ioc.stop();
  });
  // Wine sends no console events between programs (its consoles take Ctrl+C
  // from the terminal as SIGINT; the end-to-end tests stop the .exe so).
  if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) {
    GTEST_SKIP() << "this system sends no console events (error " << ::GetLastError() << ")";
  }
  ioc.run_for(std::chrono::seconds(10));
  EXPECT_EQ(asked, std::vector<std::string>{"Ctrl+Break"});
}

}  // namespace
