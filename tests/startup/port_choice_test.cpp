/*
 * Tests the ways of settling on a listening port: reading the output of lsof and netstat, running
 * those commands through an injected runner, and binding real sockets. Recorder plays the command
 * runner, returning prepared output and logging each command, so the tests can check both the
 * chosen port and the exact commands. Listener holds a real loopback port for the bind form, which
 * needs no commands.
 */
#include "port_choice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

namespace {

// The process is looked for after this heading line, so each realistic case starts with it.
const std::string kLsofHeader = "COMMAND   PID USER   FD   TYPE             DEVICE SIZE/OFF NODE NAME\n";

TEST(PortChoice, LsofListenerPid) {
  // Splitting "Python  812" at single blanks gives "Python", "" and "812", so the number is then
  // the third field. A field that is not all digits is refused whole, because the result becomes
  // part of a kill command.
  const struct {
    const char* name;
    std::string output;
    std::optional<std::string> pid;
  } cases[] = {
      {"listener", kLsofHeader + "python3 12345 alice    3u  IPv4 0x1234      0t0  TCP *:9898 (LISTEN)\n", "12345"},
      {"two_blanks_third_field", kLsofHeader + "Python  812 bob    3u  IPv4 0x1      0t0  TCP *:9898 (LISTEN)\n",
       "812"},
      // The fields come from splitting at single blanks: a longer run of
      // blanks leaves the second and third fields empty, so nothing is ended.
      {"three_blanks_nothing", kLsofHeader + "nc   1234 bob    3u  IPv4 0x1      0t0  TCP *:9898 (LISTEN)\n",
       std::nullopt},
      {"only_established", kLsofHeader + "curl 777 bob 5u IPv4 0x1 0t0 TCP 127.0.0.1:5000->127.0.0.1:9898 (ESTABLISHED)\n",
       std::nullopt},
      {"shell_text_refused", kLsofHeader + "evil ;reboot bob 3u IPv4 0x1 0t0 TCP *:9898 (LISTEN)\n", std::nullopt},
      {"digits_then_text_refused", kLsofHeader + "evil 12$(id) bob 3u IPv4 0x1 0t0 TCP *:9898 (LISTEN)\n",
       std::nullopt},
      {"no_second_line", "LISTEN", std::nullopt},
      {"empty", "", std::nullopt},
      {"crlf_line_end", kLsofHeader + "node 4242 a 3u IPv4 0x1 0t0 TCP *:9898 (LISTEN)\r\n", "4242"},
  };
  for (const auto& c : cases) EXPECT_EQ(lsof_listener_pid(c.output), c.pid) << c.name;
}

TEST(PortChoice, NetstatShowsListening) {
  const struct {
    const char* output;
    bool taken;
  } cases[] = {
      {"  TCP    0.0.0.0:9898           0.0.0.0:0              LISTENING       4321\r\n", true},
      {"  TCP    127.0.0.1:9898         127.0.0.1:51000        ESTABLISHED     4321\r\n", false},
      // A text test: another port holding the digits counts too.
      {"  TCP    0.0.0.0:19898          0.0.0.0:0              LISTENING       4321\r\n", true},
      {"  TCP    127.0.0.1:9898         127.0.0.1:51000        TIME_WAIT       0\r\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(netstat_shows_listening(c.output), c.taken) << c.output;
}

// The platform commands cannot run here; their recorded outputs stand in.
struct Recorder {
  // Keyed by the exact command text. A command without an entry returns empty output, just as a
  // search with no match does.
  std::map<std::string, std::string> outputs;
  std::vector<std::string> commands;
  CommandRunner runner() {
    // Captures `this`, so the Recorder must stay alive and in place for as long as the runner is
    // used.
    return [this](const std::string& command) {
      commands.push_back(command);
      const auto it = outputs.find(command);
      return it == outputs.end() ? std::string() : it->second;
    };
  }
};

TEST(PortChoice, WindowsFormMovesUpWhileListening) {
  // The port shown is 0 because netstat_shows_listening receives no port number: findstr has
  // already done the filtering, and only the state matters.
  const std::string listening = "  TCP    0.0.0.0:0  0.0.0.0:0  LISTENING  4\r\n";
  const struct {
    const char* name;
    std::map<std::string, std::string> outputs;
    uint16_t port;
    // Comparing the full list shows that the search goes up one port at a time and stops at the
    // first free one: 9898 and 9899 are taken, so 9900 is the last one asked about.
    std::vector<std::string> commands;
  } cases[] = {
      {"free", {}, 9898, {"netstat -nao|findstr 9898"}},
      {"two_taken",
       {{"netstat -nao|findstr 9898", listening}, {"netstat -nao|findstr 9899", listening}},
       9900,
       {"netstat -nao|findstr 9898", "netstat -nao|findstr 9899", "netstat -nao|findstr 9900"}},
  };
  for (const auto& c : cases) {
    Recorder rec{c.outputs, {}};
    EXPECT_EQ(choose_port_windows(9898, rec.runner()), c.port) << c.name;
    EXPECT_EQ(rec.commands, c.commands) << c.name;
  }
}

// This form keeps the requested port in every case and ends the process holding it. When no valid
// process number can be read, nothing is killed and the port is still returned.
TEST(PortChoice, MacosFormTakesThePortOver) {
  const struct {
    const char* name;
    std::string lsof;
    std::vector<std::string> commands;
  } cases[] = {
      {"free", "", {"lsof  -i:9898"}},
      {"held", kLsofHeader + "java 4242 a 3u IPv6 0x1 0t0 TCP *:9898 (LISTEN)\n", {"lsof  -i:9898", "kill -9 4242"}},
      {"held_unparsable_pid", kLsofHeader + "java x;y a 3u IPv6 0x1 0t0 TCP *:9898 (LISTEN)\n", {"lsof  -i:9898"}},
  };
  for (const auto& c : cases) {
    // The two blanks in the command matter, since the lookup needs the identical text.
    Recorder rec{{{"lsof  -i:9898", c.lsof}}, {}};
    EXPECT_EQ(choose_port_macos(9898, rec.runner()), 9898) << c.name;
    EXPECT_EQ(rec.commands, c.commands) << c.name;
  }
}

// A real listener on loopback, on a port the kernel picked.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  // The port field stays zero, which asks the kernel for a free port, and getsockname then reads
  // back the one it picked. EXPECT is used because ASSERT cannot appear in a constructor.
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd, 1), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  // Closing the socket gives the port back, which the second half of the bind test depends on.
  ~Listener() { ::close(fd); }
};

TEST(PortChoice, BindFormSkipsATakenPort) {
  Listener taken;
  const uint16_t chosen = choose_port_by_bind(taken.port, "127.0.0.1");
  // Only "greater" is required, because the next port up may be in use by another process.
  EXPECT_GT(chosen, taken.port);

  uint16_t free_port;
  {
    // The inner scope closes the probe before the choice is made; with the socket still open its
    // port would count as taken.
    Listener probe;
    free_port = probe.port;
  }
  EXPECT_EQ(choose_port_by_bind(free_port, "127.0.0.1"), free_port);
}

}  // namespace
