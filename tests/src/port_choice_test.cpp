/*
 * Checks how the program picks its listening port, with two parsers of command output and three
 * choosers. The lsof and netstat parsers are tested on recorded text. The Windows and macOS
 * choosers run against a Recorder, which replays outputs and logs commands, so both the port and
 * the exact command sequence are checked. The bind-based chooser is tried on real loopback
 * sockets.
 */
#include "port_choice.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <map>

#include <gtest/gtest.h>

namespace {

// In lsof's field output each line begins with its kind: p for a process number, c for its
// command. A c line belongs to the p line before it, so one without a process counts as no
// listener.
TEST(PortChoice, LsofListeners) {
  const struct {
    const char* name;
    std::string output;
    bool any;
    // Set only when a listener is this program and its number is all digits, because the text goes
    // into a kill command. "mailbacke", the first nine letters of the name, still counts as this
    // program; "mail" does not.
    std::optional<std::string> own_pid;
  } cases[] = {
      {"nothing listens", "", false, std::nullopt},
      {"this program", "p4242\ncmailbackend\nf5\n", true, "4242"},
      {"another program", "p812\ncpython3\nf3\n", true, std::nullopt},
      {"this program second", "p812\ncpython3\np4242\ncmailbackend\n", true, "4242"},
      {"name cut short by lsof", "p77\ncmailbacke\n", true, "77"},
      {"a shorter name is another program", "p77\ncmail\n", true, std::nullopt},
      {"a longer name is another program", "p77\ncmailbackend-helper\n", true, std::nullopt},
      {"process number that is not digits", "p12$(id)\ncmailbackend\n", true, std::nullopt},
      {"command before any process", "cmailbackend\n", false, std::nullopt},
      {"crlf line ends", "p4242\r\ncmailbackend\r\n", true, "4242"},
  };
  for (const auto& c : cases) {
    const LsofListeners got = lsof_listeners(c.output, "mailbackend");
    EXPECT_EQ(got.any, c.any) << c.name;
    EXPECT_EQ(got.own_pid, c.own_pid) << c.name;
  }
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
      // Whole outputs as Windows 10 prints them for "netstat -nao|findstr 9898".
      {"  TCP    0.0.0.0:9898           0.0.0.0:0              LISTENING       11236\r\n"
       "  TCP    127.0.0.1:9898         127.0.0.1:52144        ESTABLISHED     11236\r\n"
       "  TCP    127.0.0.1:52144        127.0.0.1:9898         ESTABLISHED     8844\r\n"
       "  TCP    [::]:9898              [::]:0                 LISTENING       11236\r\n",
       true},
      {"  TCP    127.0.0.1:52144        127.0.0.1:9898         TIME_WAIT       0\r\n"
       "  TCP    192.168.1.20:50212     52.97.9.98:443         ESTABLISHED     9898\r\n"
       "  UDP    0.0.0.0:59898          *:*                                    4120\r\n",
       false},
      // Only IPv6 listens there.
      {"  TCP    [::1]:9898             [::]:0                 LISTENING       5120\r\n", true},
      // The process number holds the digits: a text test counts it too.
      {"  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING       9898\r\n", true},
  };
  // The function looks for LISTENING in the text and knows nothing of the port, so narrowing the
  // lines to one port is left to findstr in the command.
  for (const auto& c : cases) EXPECT_EQ(netstat_shows_listening(c.output), c.taken) << c.output;
}

// The platform commands cannot run here; their recorded outputs stand in.
struct Recorder {
  std::map<std::string, std::string> outputs;
  std::vector<std::string> commands;
  // The returned function holds a pointer to this Recorder, so the Recorder must outlive it.
  CommandRunner runner() {
    return [this](const std::string& command) {
      commands.push_back(command);
      const auto it = outputs.find(command);
      // A command without a recorded output answers with empty text, which both choosers read as a
      // free port.
      return it == outputs.end() ? std::string() : it->second;
    };
  }
};

TEST(PortChoice, WindowsFormMovesUpWhileListening) {
  const std::string listening = "  TCP    0.0.0.0:0  0.0.0.0:0  LISTENING  4\r\n";
  const struct {
    const char* name;
    std::map<std::string, std::string> outputs;
    uint16_t port;
    // The full sequence in order: with 9898 and 9899 taken, three queries are made and 9900 is
    // returned.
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

TEST(PortChoice, MacosFormTakesOverOnlyFromItself) {
  // Must match the chooser's command letter for letter, since Recorder looks outputs up by the
  // whole string.
  const auto lsof = [](int port) { return "lsof -nP +c 0 -iTCP:" + std::to_string(port) + " -sTCP:LISTEN -Fpc"; };
  const struct {
    const char* name;
    std::map<std::string, std::string> outputs;
    uint16_t port;
    std::vector<std::string> commands;
  } cases[] = {
      {"free", {}, 9898, {lsof(9898)}},
      {"held by a stale copy", {{lsof(9898), "p4242\ncmailbackend\n"}}, 9898, {lsof(9898), "kill -9 4242"}},
      {"held by another program, then free", {{lsof(9898), "p812\ncjava\n"}}, 9899, {lsof(9898), lsof(9899)}},
      {"another program, then a stale copy",
       {{lsof(9898), "p812\ncjava\n"}, {lsof(9899), "p4242\ncmailbackend\n"}},
       9899,
       {lsof(9898), lsof(9899), "kill -9 4242"}},
  };
  for (const auto& c : cases) {
    Recorder rec{c.outputs, {}};
    EXPECT_EQ(choose_port_macos(9898, rec.runner(), "mailbackend"), c.port) << c.name;
    // The exact list also proves that no kill is issued for another program: with java on 9898 the
    // chooser just asks about 9899.
    EXPECT_EQ(rec.commands, c.commands) << c.name;
  }
}

// A real listener on loopback, on a port the kernel picked.
struct Listener {
  // Members are initialized in this order, and each one uses the one before it.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor{ioc, {boost::asio::ip::make_address_v4("127.0.0.1"), 0}};
  uint16_t port = acceptor.local_endpoint().port();
};

TEST(PortChoice, BindFormSkipsATakenPort) {
  Listener taken;
  const uint16_t chosen = choose_port_by_bind(taken.port, "127.0.0.1");
  // Not compared with taken.port + 1, because that port may be in use on the machine as well.
  EXPECT_GT(chosen, taken.port);

  uint16_t free_port;
  {
    // The inner scope closes this listener, so its port is free again when the chooser tries it.
    Listener probe;
    free_port = probe.port;
  }
  EXPECT_EQ(choose_port_by_bind(free_port, "127.0.0.1"), free_port);
}

}  // namespace
