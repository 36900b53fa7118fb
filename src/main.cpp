// Entry point: mailbackend [options] USER_FOLDER (command_line.h)
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "connection_proxy.h"
#include "config/config.h"
#include "db/create_db.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/utf8_path.h"
#include "serivces/data_at_rest.h"
#include "serve.h"

namespace {

// The one process log: each record is its message text alone on standard
// error. get_log hands out the configured logger; start-up keeps it for its
// own lines.
class Logger {
 public:
  struct Log {
    void debug(std::string_view message) const { mb::log::debug(message); }
    void info(std::string_view message) const { mb::log::info(message); }
    void error(std::string_view message) const { mb::log::error(message); }
  };

  static const Log& get_log() {
    static const Log root;
    return root;
  }
};

// The OAuth provider file: --oauth-config, else oauth.json in the user
// folder when there is one. A file that is wrong leaves OAuth sign-in off
// (the routes say why) but not the service: password accounts still work.
void load_oauth_providers(const StartOptions& options, const Logger::Log& log) {
  const bool named = !options.oauth_config.empty();
  const std::string path = named ? options.oauth_config : options.user_path + "/oauth.json";
  std::ifstream file(mb::platform::utf8_path(path), std::ios::binary);
  if (!file) {
    if (named) {
      const std::string error = "cannot read the OAuth provider file " + path;
      log.error(error);
      config::set_oauth_providers({}, error);
    }
    return;
  }
  std::ostringstream text;
  text << file.rdbuf();
  try {
    config::set_oauth_providers(mb::oauth::registry::parse(text.str()), "");
  } catch (const mb::oauth::config_error& e) {
    const std::string error = "the OAuth provider file " + path + " is not usable: " + e.what();
    log.error(error);
    config::set_oauth_providers({}, error);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The process holds mail passwords in memory and writes mail to disk: what
  // it creates is for its user alone, and it leaves no core dump behind.
  mb::platform::harden_process();
  const Logger::Log& log = Logger::get_log();

  const std::vector<std::string> args = mb::platform::utf8_arguments(argc, argv);
  const auto env = [](const char* name) { return mb::platform::environment_value(name); };
  const std::optional<std::string> port = env("MAILBACKEND_PORT"), listen = env("MAILBACKEND_LISTEN"),
                                   origins = env("MAILBACKEND_ALLOW_ORIGINS"),
                                   plain_login = env("MAILBACKEND_ALLOW_PLAIN_LOGIN");
  const auto text = [](const std::optional<std::string>& value) { return value ? value->c_str() : nullptr; };
  const CommandLine command_line =
      parse_command_line(args, {text(port), text(listen), text(origins), text(plain_login)});
  if (!command_line.options) {
    log.error(command_line.error);
    log.error(kUsage);
    return 2;
  }
  const StartOptions& options = *command_line.options;

  config::set_user_path(options.user_path);
  try {
    // What the service creates in the user folder is its user's alone; on
    // Windows that is the folder's inherited access list (a no-op on POSIX,
    // where the umask does it).
    mb::platform::keep_new_files_to_owner(options.user_path);
  } catch (const std::exception& e) {
    log.error(std::string("cannot keep the files in ") + options.user_path + " to their user: " + e.what());
  }
  config::set_allow_plain_login(options.allow_plain_login);
  config::set_allow_plain_login_hosts(options.allow_plain_login_hosts);
  load_oauth_providers(options, log);
  if (const int status = configure_connection_proxy(options.proxy); status != 0) return status;

  try {
    create_db();
  } catch (const std::exception& e) {
    // Nothing listens without a store.
    log.error(std::string("cannot create or open the store ") + config::db_path() + ": " + e.what());
    return 1;
  }
  secure_data_at_rest();

  return start_serve(options);
}
