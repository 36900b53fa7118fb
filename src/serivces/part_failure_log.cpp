/*
 * Keeps a per-thread pointer to the innermost scope's message name, which log_part_failure puts
 * before its text.
 */
#include "serivces/part_failure_log.h"

#include "log/log.h"

namespace {
thread_local const std::string* named_message = nullptr;
}  // namespace

part_failure_scope::part_failure_scope(std::string message)
    : message_(std::move(message)), outer_(named_message) {
  named_message = &message_;
}

// Restoring the outer name is right only if scopes end in reverse order, as local variables do.
part_failure_scope::~part_failure_scope() { named_message = outer_; }

void log_part_failure(std::string_view what) {
  if (named_message == nullptr) {
    mb::log::error(what);
    return;
  }
  std::string line;
  line.reserve(named_message->size() + 2 + what.size());
  line.append(*named_message).append(": ").append(what);
  mb::log::error(line);
}
