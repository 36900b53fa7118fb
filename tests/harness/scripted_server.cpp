/*
 * Opens the listening socket in the constructor, then leaves the rest to a thread that takes one
 * client and walks the script step by step. The test may read the recorded lines and first bytes
 * while that thread still runs, so one mutex guards both. An atomic stop flag, checked between
 * short polls, lets the destructor end a wait for the client.
 */
#include "harness/scripted_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "harness/loopback.h"

namespace mb::test {

ScriptedServer::ScriptedServer(std::vector<Step> script, const std::string& address,
                               std::uint16_t port)
    : script_(std::move(script)) {
  const LoopbackListener listener = listen_on_loopback(4, address, port);
  listen_fd_ = listener.fd;
  port_ = listener.port;
  // Started in the body, after every member is initialized, including those declared below
  // thread_.
  thread_ = std::thread([this] { play(); });
}

ScriptedServer::~ScriptedServer() {
  // The flag must be set before the join, and the socket closed after it, since play() may still
  // be polling.
  stopping_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::vector<std::string> ScriptedServer::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::string ScriptedServer::first_bytes() const {
  std::lock_guard lock(mutex_);
  return first_bytes_;
}

void ScriptedServer::play() {
  // Poll so the destructor can stop a server nobody connected to.
  auto wait_readable = [this](int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stopping_) {
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  };
  if (!wait_readable(listen_fd_)) return;
  int fd = accept(listen_fd_, nullptr, nullptr);
  if (fd < 0) return;
  ++accepted_;
  std::string buffer, tag;
  bool first = true;
  auto receive = [&]() {
    if (!wait_readable(fd)) return false;
    char chunk[4096];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    if (first) {
      std::lock_guard lock(mutex_);
      // The buffer was empty until now, so this is one recv's worth, at most 4096 bytes.
      first_bytes_ = buffer;
      first = false;
    }
    return true;
  };
  for (const auto& step : script_) {
    if (step.type == Step::kind::send) {
      std::string text = step.text;
      for (auto at = text.find("{tag}"); at != std::string::npos; at = text.find("{tag}"))
        text.replace(at, 5, tag);
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    } else if (step.type == Step::kind::expect || step.type == Step::kind::expect_data) {
      std::size_t end;
      // One recv may bring half a line or several; bytes past the line end stay buffered for the
      // next step.
      while ((end = buffer.find("\r\n")) == std::string::npos)
        if (!receive()) goto done;
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 2);
      if (step.type == Step::kind::expect_data) {
        std::lock_guard lock(mutex_);
        commands_.push_back(line);
        continue;
      }
      auto blank = line.find(' ');
      // "a1 NOOP" gives tag "a1" and command "NOOP"; a line without a blank is all tag and records
      // "".
      tag = line.substr(0, blank);
      std::lock_guard lock(mutex_);
      commands_.push_back(blank == std::string::npos ? "" : line.substr(blank + 1));
    } else if (step.type == Step::kind::close) {
      break;
    } else {
      while (receive()) buffer.clear();
    }
  }
done:
  ::close(fd);
}

}  // namespace mb::test
