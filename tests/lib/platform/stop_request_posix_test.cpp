// SIGTERM and SIGINT reach the stop's handler on the event loop, once each.
#include <csignal>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include "platform/stop_request.h"

namespace {

TEST(PlatformStopRequest, SignalsReachTheLoop) {
  boost::asio::io_context ioc;
  std::vector<std::string> asked;
  mb::platform::stop_request request(ioc, [&](const std::string& what) {
    asked.push_back(what);
    // The second signal stops the loop at once. If one never arrives, run_for returns after ten
    // seconds and the comparison below fails, so a lost signal cannot hang the test.
    if (asked.size() == 2) ioc.stop();
  });
  // Raised from inside the loop, once request has been constructed: by default SIGTERM would end
  // the test process itself.
  boost::asio::post(ioc, [] { std::raise(SIGTERM); });
  boost::asio::post(ioc, [] { std::raise(SIGINT); });
  ioc.run_for(std::chrono::seconds(10));
  EXPECT_EQ(asked, (std::vector<std::string>{"signal " + std::to_string(SIGTERM), "signal " + std::to_string(SIGINT)}));
}

}  // namespace
