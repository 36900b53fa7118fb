#pragma once
// A scripted IMAP peer on loopback for the faults a real server will not
// produce on demand: a greeting without capabilities, silence, a drop in the
// middle of a literal. It accepts one connection and plays its script on a
// thread of its own: `send` writes bytes ("{tag}" is replaced by the tag of
// the line last received), `expect` reads one line and records it, `close`
// hangs up, `hang` keeps the connection open and says nothing until the
// client goes away.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mb::test {

class ScriptedServer {
 public:
  struct Step {
    enum class kind { send, expect, expect_data, close, hang };
    kind type;
    std::string text;
  };
  static Step send(std::string text) { return {Step::kind::send, std::move(text)}; }
  static Step expect() { return {Step::kind::expect, {}}; }
  // Reads one line of literal data: recorded whole, the tag is kept.
  static Step expect_data() { return {Step::kind::expect_data, {}}; }
  static Step close() { return {Step::kind::close, {}}; }
  static Step hang() { return {Step::kind::hang, {}}; }

  // Listens on `address` (a loopback address) and `port` (0: any free one).
  explicit ScriptedServer(std::vector<Step> script, const std::string& address = "127.0.0.1",
                          std::uint16_t port = 0);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Lines received so far, without tags and line ends ("LOGIN \"u\" \"p\"").
  std::vector<std::string> commands() const;
  // The first bytes the client sent (raw), for telling TLS from IMAP.
  std::string first_bytes() const;
  int connections() const { return accepted_.load(); }

 private:
  void play();
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<Step> script_;
  std::thread thread_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  std::string first_bytes_;
};

}  // namespace mb::test
