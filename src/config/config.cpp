#include "config/config.h"

namespace config {
namespace {
std::string g_user_path;
std::string g_db_path;
std::string g_atth_path;
bool g_is_online = true;
bool g_allow_plain_login = false;
}  // namespace

const std::string& user_path() { return g_user_path; }
const std::string& db_path() { return g_db_path; }
const std::string& atth_path() { return g_atth_path; }
bool is_online() { return g_is_online; }
bool allow_plain_login() { return g_allow_plain_login; }

void set_user_path(const std::string& path) {
  g_user_path = path;
  g_db_path = path + "/db400.db3";
  g_atth_path = path + "/attachment";
}

void set_online_state(bool online) { g_is_online = online; }
void set_allow_plain_login(bool allow) { g_allow_plain_login = allow; }

}  // namespace config
