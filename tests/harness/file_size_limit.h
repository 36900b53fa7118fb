#pragma once
// While one lives, no file this process writes can grow past a given size: a
// write beyond it fails with EFBIG (SIGXFSZ, which would end the process, is
// ignored meanwhile). What makes saving a file fail for a test that runs as
// root, where no permission can. POSIX only; the limit is the process's, so
// use it only in tests that write nothing else large meanwhile.
#include <sys/resource.h>

#include <csignal>
#include <stdexcept>

namespace mb_test {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    if (getrlimit(RLIMIT_FSIZE, &saved_) != 0) throw std::runtime_error("getrlimit(RLIMIT_FSIZE) failed");
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lower = saved_;
    lower.rlim_cur = bytes;
    if (setrlimit(RLIMIT_FSIZE, &lower) != 0) throw std::runtime_error("setrlimit(RLIMIT_FSIZE) failed");
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*previous_)(int) = SIG_DFL;
};

}  // namespace mb_test
