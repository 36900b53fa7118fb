#pragma once
// Browser sign-ins under way, by their `state` (RFC 6749 section 10.12: the
// value that ties the browser's redirect to the request that began it).
// A sign-in waits for its callback for a quarter of an hour; its outcome is
// kept for the client's polling for as long again. Event-loop thread only.
//
// The PKCE verifier stays here and is used once: a state that has reached
// its callback cannot be used again, so a replayed redirect changes nothing.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "oauth/providers.h"

class OAuthSignIns {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kLifetime{15};
  // Sign-ins waiting at once; the oldest gives way beyond it.
  static constexpr std::size_t kMaxWaiting = 32;

  // What /oauth_start was given, and what the callback needs to finish.
  struct Request {
    std::string address;
    std::string userid;
    boost::json::object setting;
    mb::oauth::provider provider;
    std::string redirect_uri;
    std::string verifier;  // PKCE; filled in by start()
  };
  // The reply /oauth_status gives once the sign-in has ended.
  struct Outcome {
    int status = 0;
    std::string errmsg;
    boost::json::value data;
  };
  enum class Stage { unknown, waiting_for_browser, signing_in, finished };

  // Registers a sign-in; gives the authorization URL and its state.
  std::pair<std::string, std::string> start(Request request);
  // Whether a browser redirect carrying `state` is expected now.
  bool awaiting_callback(std::string_view state);
  // The sign-in of `state`, handed to its callback once.
  std::optional<Request> take(std::string_view state);
  void finish(std::string_view state, Outcome outcome);
  Stage stage(std::string_view state);
  // The outcome once finished.
  std::optional<Outcome> outcome(std::string_view state);

 private:
  struct Entry {
    std::optional<Request> request;  // empty once taken
    std::optional<Outcome> outcome;
    clock::time_point deadline;
  };
  void drop_expired();

  std::map<std::string, Entry, std::less<>> entries_;
};
