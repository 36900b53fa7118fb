/*
 * Points descriptor 2 at a temporary file and puts the old target back at the end.
 */
#include "harness/stderr_capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace mb::test {

StderrCapture::StderrCapture() {
  char path[] = "/tmp/mb-stderr-XXXXXX";
  file_ = mkstemp(path);
  if (file_ < 0) throw std::runtime_error("cannot capture stderr");
  // The open descriptor keeps the nameless file alive, so nothing needs deleting later.
  unlink(path);
  std::fflush(stderr);
  saved_ = dup(2);
  dup2(file_, 2);
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  dup2(saved_, 2);
  close(saved_);
  close(file_);
}

std::string StderrCapture::text() const {
  std::fflush(stderr);
  std::string out;
  char buf[4096];
  for (off_t at = 0;; ) {
    // Descriptor 2 shares file_'s offset; pread leaves it alone, so later log writes still append.
    ssize_t n = pread(file_, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

}  // namespace mb::test
