/*
 * Runs the Python OAuth provider as a child process and steers it over HTTPS. The constructor
 * learns the port from a file the child writes, and later calls depend on it: url() puts the port
 * in the address, and admin() fetches that address with curl and hands back the reply text. The
 * public token, counter and switch methods parse or drop that text; no reply is cached, so each
 * call asks the child afresh.
 */
#include "harness/oauth_provider.h"

#include <boost/json.hpp>

#include <filesystem>
#include <stdexcept>

#include "harness/dovecot.h"
#include "harness/process.h"
#include "harness/temp_dir.h"
#include "harness/wait_until.h"

namespace mb::test {

namespace fs = std::filesystem;
using mb_test::read_file;

OAuthProvider::OAuthProvider(std::chrono::seconds lifetime) {
  const TestCa& ca = test_ca();
  const std::string port_file = dir_.file("port");
  process_ = std::make_unique<mb_test::ChildProcess>(std::vector<std::string>{
      "/usr/bin/python3", MB_SOURCE_DIR "/tests/harness/oauth_provider.py", "--cert", ca.server_cert, "--key",
      ca.server_key, "--port-file", port_file, "--lifetime", std::to_string(lifetime.count())});
  // The file's appearance is the start signal. On time-out the exception carries the child's
  // standard error, and the members already built are destroyed, which stops the child.
  if (!mb_test::wait_until([&] { return fs::exists(port_file); }, std::chrono::seconds(15))) {
    throw std::runtime_error("the OAuth test provider did not start:\n" + process_->stderr_text());
  }
  port_ = static_cast<std::uint16_t>(std::stoi(read_file(port_file)));
}

// Defined here because the header only forward-declares ChildProcess, and unique_ptr needs the
// complete type to delete it.
OAuthProvider::~OAuthProvider() = default;

std::string OAuthProvider::url(const std::string& path) const {
  return "https://localhost:" + std::to_string(port_) + path;
}

std::string OAuthProvider::admin(const std::string& path) const {
  // curl with the harness CA: the admin calls are the test's, not the product's.
  const std::string out = dir_.file("admin.json");
  // With -f an HTTP error status makes curl exit non-zero, so a refused call throws below instead
  // of returning an error page. Each call overwrites the same admin.json, so calls on one provider
  // must not overlap.
  const std::string cmd = "curl -sf --cacert '" + test_ca().ca_cert + "' -o '" + out + "' '" + url(path) + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("OAuth test provider: " + path + " failed");
  return read_file(out);
}

OAuthProvider::Tokens OAuthProvider::issue(const std::string& user) const {
  const auto grant = boost::json::parse(admin("/admin/issue?user=" + user)).as_object();
  return {std::string(grant.at("access_token").as_string()), std::string(grant.at("refresh_token").as_string())};
}

void OAuthProvider::expire_access_tokens() const { admin("/admin/expire"); }
void OAuthProvider::revoke_refresh_tokens() const { admin("/admin/revoke"); }
void OAuthProvider::trickle(std::chrono::milliseconds interval) const {
  admin("/admin/trickle?ms=" + std::to_string(interval.count()));
}

int OAuthProvider::code_grants() const {
  return static_cast<int>(boost::json::parse(admin("/admin/stats")).at("authorization_code").as_int64());
}

int OAuthProvider::refresh_grants() const {
  return static_cast<int>(boost::json::parse(admin("/admin/stats")).at("refresh_token").as_int64());
}

std::vector<std::string> OAuthProvider::issued_tokens() const {
  std::vector<std::string> out;
  const boost::json::value reply = boost::json::parse(admin("/admin/tokens"));
  for (const auto& t : reply.at("tokens").as_array()) {
    out.emplace_back(t.as_string());
  }
  return out;
}

}  // namespace mb::test
