// The log from many threads at once (the loop and the store's workers):
// every record is one whole line of its message text, never mixed with
// another's.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/stderr_capture.h"
#include "log/log.h"

namespace {

TEST(Log, RecordsFromManyThreadsStayWholeLines) {
  constexpr int threads = 8;
  constexpr int records = 200;
  // Long enough that a record written in pieces would be interleaved.
  const auto record = [](int thread, int n) {
    return "thread " + std::to_string(thread) + " record " + std::to_string(n) + " " + std::string(2000, static_cast<char>('a' + thread));
  };
  std::string captured;
  {
    mb::test::StderrCapture capture;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
      writers.emplace_back([t, &record] {
        for (int n = 0; n < records; ++n) {
          if (n % 3 == 0) mb::log::error(record(t, n));
          else if (n % 3 == 1) mb::log::info(record(t, n));
          else mb::log::debug(record(t, n));
        }
      });
    }
    for (auto& w : writers) w.join();
    captured = capture.text();
  }
  std::set<std::string> expected;
  for (int t = 0; t < threads; ++t)
    for (int n = 0; n < records; ++n) expected.insert(record(t, n));
  std::set<std::string> seen;
  std::istringstream lines(captured);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(expected.count(line), 1u) << "not one whole record: " << line.substr(0, 80);
    seen.insert(line);
  }
  EXPECT_EQ(seen.size(), expected.size());
  EXPECT_EQ(captured.back(), '\n');
}

}  // namespace
