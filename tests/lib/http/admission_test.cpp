/*
 * Runs tables of request headers through refusal_reason and checks, for each row, whether the
 * request is served and, if it is not, which words the refusal holds. policy() builds the
 * settings, check() walks a table against them, and the tests vary one condition at a time: the
 * defaults, a sign-in being waited for, the operator's origins, the listening address. An empty
 * optional stands for a served request, so the expectations on it read the other way round:
 * EXPECT_FALSE means the request got through.
 */
#include "http/admission.h"

#include <gtest/gtest.h>

namespace {

using mb::http::admission_policy;
using mb::http::header_list;

// Served rows leave reason_part out, as it is compared only when a reason came back.
struct admission_case {
  const char* label;
  header_list headers;
  bool served;
  const char* reason_part = "";  // a piece of the refusal text
};

// The port is fixed here, so the tables must spell out 9898 wherever a Host is meant to match; the
// row with 9899 is refused for its port alone.
admission_policy policy(std::vector<std::string> extra = {}, std::string listen = "127.0.0.1") {
  admission_policy p;
  p.port = 9898;
  p.listen_address = std::move(listen);
  p.extra_origins = std::move(extra);
  return p;
}

void check(const admission_policy& p, const std::vector<admission_case>& cases) {
  for (const auto& c : cases) {
    const auto reason = mb::http::refusal_reason(p, c.headers);
    // value_or keeps the message printable when a row expected a refusal and there was none to
    // dereference.
    EXPECT_EQ(!reason, c.served) << c.label << ": " << reason.value_or("");
    if (reason) {
      // Only a piece of the text is looked for, so the wording around it may change without
      // touching the tables.
      EXPECT_NE(reason->find(c.reason_part), std::string::npos) << c.label << ": " << *reason;
    }
  }
}

TEST(Admission, DefaultPolicy) {
  check(policy(), {
      {"no headers (native client, HTTP/1.0)", {}, true},
      {"loopback address with our port", {{"Host", "127.0.0.1:9898"}}, true},
      {"localhost in capitals", {{"host", "LOCALHOST:9898"}}, true},
      {"IPv6 loopback", {{"Host", "[::1]:9898"}}, true},
      {"loopback without a port", {{"Host", "127.0.0.1"}}, true},
      {"another port", {{"Host", "127.0.0.1:9899"}}, false, "does not name this service"},
      {"rebound domain", {{"Host", "evil.example:9898"}}, false, "'evil.example:9898'"},
      {"other address", {{"Host", "192.168.1.5:9898"}}, false, "Host"},
      {"port that is not a number", {{"Host", "localhost:98x"}}, false, "Host"},
      {"control bytes are not echoed", {{"Host", std::string("a\x01\xff:1")}}, false, "'a??:1'"},
      {"loopback page origin", {{"Host", "127.0.0.1:9898"}, {"Origin", "http://localhost:3000"}}, true},
      {"https loopback origin", {{"Origin", "https://127.0.0.1"}}, true},
      {"IPv6 loopback origin", {{"Origin", "http://[::1]:8080"}}, true},
      {"desktop shell", {{"Origin", "app://crm"}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}}, true},
      {"file page of a shell", {{"Origin", "file://"}}, true},
      {"tauri", {{"Origin", "tauri://localhost"}}, true},
      {"foreign origin", {{"Origin", "https://evil.example"}}, false, "--allow-origin"},
      {"lookalike of localhost", {{"Origin", "http://localhost.evil.example"}}, false, "origin"},
      {"null origin of a sandboxed frame", {{"Origin", "null"}}, false, "'null'"},
      {"image from another site", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}}, false, "no-cors"},
      {"navigation", {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}}, false, "navigate"},
      {"frame", {{"Sec-Fetch-Mode", "nested-navigate"}}, false, "nested-navigate"},
      {"form from an allowed origin navigates too", {{"Origin", "http://localhost"}, {"Sec-Fetch-Mode", "navigate"}}, false,
       "navigate"},
      {"cross-site without origin", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}}, false, "cross-site"},
      {"same-site without origin", {{"Sec-Fetch-Site", "same-site"}}, false, "same-site"},
      {"same-origin fetch", {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "cors"}}, true},
      {"cross-site fetch of an allowed page", {{"Origin", "http://localhost:5173"}, {"Sec-Fetch-Site", "same-site"},
                                              {"Sec-Fetch-Mode", "cors"}}, true},
  });
}

// The third argument of refusal_reason tells whether a sign-in is waiting; the same headers go
// through with it and are refused without it.
TEST(Admission, TheRedirectBackFromASignInIsTheOneNavigationServed) {
  const admission_policy p = policy();
  const header_list redirect = {{"Host", "127.0.0.1:9898"}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"},
                                {"Sec-Fetch-Dest", "document"}};
  EXPECT_FALSE(mb::http::refusal_reason(p, redirect, true));
  EXPECT_TRUE(mb::http::refusal_reason(p, redirect, false)) << "without a sign-in waiting for it";
  struct Case {
    const char* label;
    header_list headers;
  };
  // All rows run with the sign-in waiting, so they mark how far the exception reaches. The
  // <object> row has the same site and mode as the served redirect, and it is the destination,
  // object instead of document, that gets it refused.
  const Case still_refused[] = {
      {"in a frame", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "nested-navigate"}}},
      {"as an image", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}}},
      {"from a foreign origin", {{"Origin", "https://evil.example"}, {"Sec-Fetch-Mode", "navigate"}}},
      {"to a rebound name", {{"Host", "evil.example:9898"}, {"Sec-Fetch-Mode", "navigate"}}},
      {"as an <object>", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "object"}}},
  };
  for (const auto& c : still_refused) EXPECT_TRUE(mb::http::refusal_reason(p, c.headers, true)) << c.label;
}

TEST(Admission, OperatorOrigins) {
  check(policy({"https://crm.example.com", "HTTP://Intranet:8080/"}), {
      {"listed origin", {{"Origin", "https://crm.example.com"}, {"Sec-Fetch-Site", "cross-site"}}, true},
      {"listed origin, other case and slash", {{"Origin", "http://intranet:8080"}}, true},
      {"other scheme of a listed host", {{"Origin", "http://crm.example.com"}}, false, "origin"},
      {"still not a foreign host", {{"Host", "crm.example.com:9898"}, {"Origin", "https://crm.example.com"}}, false,
       "Host"},
  });
  // The star lifts the Sec-Fetch checks along with the origin check, but a Host naming a foreign
  // domain is still turned away.
  check(policy({"*"}), {
      {"any origin", {{"Origin", "https://evil.example"}}, true},
      {"blind requests served", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}}, true},
      {"Host still checked", {{"Host", "evil.example:9898"}}, false, "Host"},
  });
  check(policy({}, "0.0.0.0"), {
      {"any address literal when listening everywhere", {{"Host", "192.168.1.5:9898"}}, true},
      {"but no domain", {{"Host", "evil.example:9898"}}, false, "Host"},
  });
  check(policy({}, "10.0.0.7"), {
      {"the listening address", {{"Host", "10.0.0.7:9898"}}, true},
      {"another address", {{"Host", "10.0.0.8:9898"}}, false, "Host"},
  });
}

}  // namespace
