// Who may drive the service beside its own client: with --require-key only
// callers that show the key written at start; on an address other than
// loopback, a warning that the whole network may.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "harness/service.h"
#include "harness/temp_dir.h"

namespace {

using mb_test::Service;
using mb_test::ServiceOptions;

TEST(ServiceKey, OnlyCallersThatShowTheKeyAreServed) {
  mb_test::TempDir user;
  ServiceOptions options;
  options.user_dir = user.path().string();
  options.options = {"--require-key"};
  std::string earlier_key;
  {
    Service svc(options);
    const std::string key_file = user.file("service_key");
    struct stat info {};
    ASSERT_EQ(::stat(key_file.c_str(), &info), 0) << "the key is written before the port line";
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string key = mb_test::read_file(key_file);
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    earlier_key = key;

    struct Case {
      const char* label;
      std::string target;
      std::string authorization;  // empty: none sent
      int http_status;
    };
    const Case cases[] = {
        {"no key", "/test", "", 401},
        {"another key", "/test", "Bearer " + std::string(64, '0'), 401},
        {"the key cut short", "/test", "Bearer " + key.substr(0, 63), 401},
        {"the key under another scheme", "/test", "Basic " + key, 401},
        {"the key", "/test", "Bearer " + key, 200},
        {"the scheme in any case", "/test", "bearer " + key, 200},
        // The browser coming back from a sign-in cannot carry the key; the
        // route answers it by its state (unknown here) instead.
        {"the sign-in redirect", "/oauth_callback?state=none&code=x", "", 200},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      mb_test::Fields headers;
      if (!c.authorization.empty()) headers.emplace_back("Authorization", c.authorization);
      const mb_test::HttpResponse r = svc.client().request("GET", c.target, headers);
      EXPECT_EQ(r.status, c.http_status) << r.body;
      if (c.http_status == 401) {
        EXPECT_EQ(r.header("WWW-Authenticate"), "Bearer");
        const boost::json::value reply = r.json();
        EXPECT_EQ(reply.at("status"), 0);
        EXPECT_NE(std::string(reply.at("errmsg").as_string()).find("service_key"), std::string::npos) << r.body;
      } else if (c.target == "/test") {
        EXPECT_EQ(r.body, R"({"status": 1, "errmsg": "", "data": "ceshi"})");
      }
    }
  }
  // Each start writes a new key: one read before no longer opens the door.
  Service again(options);
  const std::string key = mb_test::read_file(user.file("service_key"));
  EXPECT_NE(key, earlier_key);
  EXPECT_EQ(again.client().request("GET", "/test", {{"Authorization", "Bearer " + earlier_key}}).status, 401);
  EXPECT_EQ(again.client().request("GET", "/test", {{"Authorization", "Bearer " + key}}).status, 200);
}

TEST(ServiceKey, OffByDefaultAndTheNetworkIsWarnedOf) {
  struct Case {
    std::vector<std::string> options;
    bool key_file;
    const char* warning;  // nullptr: none
  };
  const Case cases[] = {
      {{}, false, nullptr},
      {{"--listen", "0.0.0.0"}, false, "every host of the network can drive the service"},
      {{"--listen", "0.0.0.0", "--require-key"}, true, "the key travels unencrypted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "loopback" : c.options.back());
    ServiceOptions options;
    options.options = c.options;
    Service svc(options);
    EXPECT_EQ(std::filesystem::exists(svc.user_dir() + "/service_key"), c.key_file);
    if (!c.key_file) {
      EXPECT_EQ(svc.get("/test").status, 200) << "served without a key";
    }
    EXPECT_EQ(svc.log().find("listening on 0.0.0.0:") != std::string::npos, c.warning != nullptr) << svc.log();
    if (c.warning) {
      EXPECT_NE(svc.log().find(c.warning), std::string::npos) << svc.log();
    }
  }
}

}  // namespace
