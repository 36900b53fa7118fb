/*
 * Tests how arguments and environment values become start options, or an error text when they are
 * refused. Options come first, the first argument that is neither an option nor an option's value
 * is the folder, and whatever follows it is ignored. The environment gives defaults for port and
 * listen address which the command line overrides, while origins and plain-login hosts from both
 * are joined, the environment's first. The environment is handed in as plain values, so the tests
 * do not depend on the real one.
 */
#include "command_line.h"

#include <gtest/gtest.h>

namespace {

TEST(CommandLine, Parses) {
  // In option_ate_the_folder the 9 is the value of --port, so no folder is left and parsing fails.
  // A double dash ends the options, which lets a folder be called --odd.
  const struct {
    const char* name;
    std::vector<std::string> args;
    // Null stands for a variable that is not set.
    const char* env_port;
    const char* env_listen;
    bool ok;
    std::string user_path;
    // 70000 must be refused and not cut to 16 bits, which would give 4464. In rows that expect a
    // refusal this and the other expected values are not looked at.
    uint16_t port;
    std::string listen;
  } cases[] = {
      {"folder_only", {"/u"}, nullptr, nullptr, true, "/u", 9898, "127.0.0.1"},
      {"port_option", {"--port", "10000", "/u"}, nullptr, nullptr, true, "/u", 10000, "127.0.0.1"},
      {"later_arguments_ignored", {"--port=10001", "/u", "extra", "--port", "5"}, nullptr, nullptr, true, "/u",
       10001, "127.0.0.1"},
      {"listen_everywhere", {"--listen", "0.0.0.0", "/u"}, nullptr, nullptr, true, "/u", 9898, "0.0.0.0"},
      {"environment", {"/u"}, "12000", "0.0.0.0", true, "/u", 12000, "0.0.0.0"},
      {"option_beats_environment", {"--port", "12001", "/u"}, "12000", nullptr, true, "/u", 12001, "127.0.0.1"},
      {"folder_after_double_dash", {"--", "--odd"}, nullptr, nullptr, true, "--odd", 9898, "127.0.0.1"},
      {"windows_folder_kept", {"D:\\data\\u1"}, nullptr, nullptr, true, "D:\\data\\u1", 9898, "127.0.0.1"},
      {"no_arguments", {}, nullptr, nullptr, false, "", 0, ""},
      {"option_ate_the_folder", {"--port", "9"}, nullptr, nullptr, false, "", 0, ""},
      {"port_not_a_number", {"--port", "abc", "/u"}, nullptr, nullptr, false, "", 0, ""},
      {"port_too_large", {"--port", "70000", "/u"}, nullptr, nullptr, false, "", 0, ""},
      {"port_zero", {"--port", "0", "/u"}, nullptr, nullptr, false, "", 0, ""},
      {"bad_environment_port", {"/u"}, "99x", nullptr, false, "", 0, ""},
      {"listen_not_an_address", {"--listen", "example.org", "/u"}, nullptr, nullptr, false, "", 0, ""},
      {"unknown_option", {"--verbose", "/u"}, nullptr, nullptr, false, "", 0, ""},
  };
  for (const auto& c : cases) {
    const CommandLine parsed = parse_command_line(c.args, {c.env_port, c.env_listen});
    // ASSERT and not EXPECT, because the lines below dereference the options and must not be
    // reached when they are empty.
    ASSERT_EQ(parsed.options.has_value(), c.ok) << c.name << ": " << parsed.error;
    if (!c.ok) {
      EXPECT_FALSE(parsed.error.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(parsed.options->user_path, c.user_path) << c.name;
    EXPECT_EQ(parsed.options->port, c.port) << c.name;
    EXPECT_EQ(parsed.options->listen, c.listen) << c.name;
  }
}

TEST(CommandLine, BrowserOriginsAndPlainLogin) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    // The rows fill it in the order port, listen address, origins, plain login.
    StartEnvironment env;
    bool ok;
    std::vector<std::string> origins;
    // Set by the bare flag or by 1 in the environment. A value that names hosts fills plain_hosts
    // instead and leaves this false.
    bool plain;
    std::vector<std::string> plain_hosts = {};
  } cases[] = {
      {"defaults", {"/u"}, {}, true, {}, false},
      {"origins repeated", {"--allow-origin", "https://crm.example.com", "--allow-origin=*", "/u"}, {}, true,
       {"https://crm.example.com", "*"}, false},
      {"origins from the environment too", {"--allow-origin", "app://x", "/u"},
       {nullptr, nullptr, " https://a.example , http://b.example:8080,", nullptr}, true,
       {"https://a.example", "http://b.example:8080", "app://x"}, false},
      {"plain login flag takes no value", {"--allow-plain-login", "/u"}, {}, true, {}, true},
      {"plain login from the environment", {"/u"}, {nullptr, nullptr, nullptr, "1"}, true, {}, true},
      {"plain login off in the environment", {"/u"}, {nullptr, nullptr, nullptr, "0"}, true, {}, false},
      {"plain login for one host", {"--allow-plain-login=mail.example.com", "/u"}, {}, true, {}, false,
       {"mail.example.com"}},
      {"plain login hosts repeated, the value as the next argument",
       {"--allow-plain-login", "imap.a.example", "--allow-plain-login=127.0.0.5", "/u"}, {}, true, {}, false,
       {"imap.a.example", "127.0.0.5"}},
      {"the folder after a bare flag is the folder", {"--allow-plain-login", "u"}, {}, true, {}, true},
      {"plain login hosts from the environment and the command line",
       {"--allow-plain-login=c.example", "/u"}, {nullptr, nullptr, nullptr, " a.example,b.example "}, true, {},
       false, {"a.example", "b.example", "c.example"}},
      {"plain login for a value that is no host", {"--allow-plain-login=a/b", "/u"}, {}, false, {}, false},
      {"environment plain login neither yes, no nor hosts", {"/u"}, {nullptr, nullptr, nullptr, "a example"}, false,
       {}, false},
      {"origin with a path", {"--allow-origin", "https://crm.example.com/app", "/u"}, {}, false, {}, false},
      {"origin without a scheme", {"--allow-origin", "crm.example.com", "/u"}, {}, false, {}, false},
      {"origin missing its value", {"--allow-origin"}, {}, false, {}, false},
  };
  // The word after a bare --allow-plain-login can be either thing: imap.a.example is taken as its
  // host, with the folder still to come, but u, the last argument, is the folder.
  for (const auto& c : cases) {
    const CommandLine parsed = parse_command_line(c.args, c.env);
    ASSERT_EQ(parsed.options.has_value(), c.ok) << c.name << ": " << parsed.error;
    if (!c.ok) continue;
    EXPECT_EQ(parsed.options->allow_origins, c.origins) << c.name;
    EXPECT_EQ(parsed.options->allow_plain_login, c.plain) << c.name;
    EXPECT_EQ(parsed.options->allow_plain_login_hosts, c.plain_hosts) << c.name;
    // The folder is the last argument in the accepted rows, so a flag that swallowed it, or a host
    // wrongly taken for it, shows here.
    EXPECT_EQ(parsed.options->user_path, c.args.back()) << c.name;
  }
}

TEST(CommandLine, RequireKeyIsAFlagOffByDefault) {
  // Unlike --allow-plain-login this flag takes no value, so --require-key=yes is an error and not
  // another way to switch it on.
  const struct {
    std::vector<std::string> args;
    bool ok;
    bool require_key;
  } cases[] = {
      {{"/u"}, true, false},
      {{"--require-key", "/u"}, true, true},
      {{"--require-key", "--allow-plain-login", "/u"}, true, true},
      {{"--require-key=yes", "/u"}, false, false},
      {{"/u", "--require-key"}, true, false},  // after the folder: ignored
  };
  for (const auto& c : cases) {
    const CommandLine parsed = parse_command_line(c.args, {});
    ASSERT_EQ(parsed.options.has_value(), c.ok) << c.args.front() << ": " << parsed.error;
    if (c.ok) {
      EXPECT_EQ(parsed.options->require_key, c.require_key) << c.args.front();
    }
  }
}

}  // namespace
