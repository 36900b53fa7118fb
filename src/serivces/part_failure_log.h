#pragma once
// Failures of single parts of a message (a file that could not be saved, a
// text that could not be read) go to the error log with the message they
// belong to, so that a file missing from a stored body can be traced to its
// message and its reason. The message is named for the length of its parse,
// which runs to its end on one thread without waiting; the parsers and the
// attachment folder, several calls below, log through here and need not be
// told.
#include <string>
#include <string_view>

class part_failure_scope {
 public:
  // Names the message ("title 42") in the failure lines logged on this
  // thread until the scope ends. Scopes nest; the innermost names.
  explicit part_failure_scope(std::string message);
  ~part_failure_scope();
  part_failure_scope(const part_failure_scope&) = delete;
  part_failure_scope& operator=(const part_failure_scope&) = delete;

 private:
  std::string message_;
  const std::string* outer_;
};

// Logs `what` at error level, after "<message>: " while a scope names one.
void log_part_failure(std::string_view what);
