#pragma once
// Captures what the process writes to standard error (the log) while alive.
#include <string>

namespace mb::test {

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();  // restores standard error
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string text() const;  // everything written so far

 private:
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace mb::test
