/*
 * Tracks browser sign-ins in one map keyed by state. An entry begins with a request in start,
 * loses it to take and gains an outcome from finish; stage tells the phase from which of the two
 * is present. Each of these steps sets a new deadline, and expired entries go when a later call
 * sweeps the map, not by a timer.
 */
#include "serivces/oauth_signins.h"

#include <algorithm>

#include "oauth/pkce.h"
#include "oauth/requests.h"

void OAuthSignIns::drop_expired() {
  const auto now = clock::now();
  std::erase_if(entries_, [now](const auto& entry) { return entry.second.deadline <= now; });
}

std::pair<std::string, std::string> OAuthSignIns::start(Request request) {
  drop_expired();
  const auto waiting = [](const auto& entry) { return entry.second.request.has_value(); };
  while (static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), waiting)) >= kMaxWaiting) {
    // Entries already taken compare as time_point::max(), so the eviction falls on a waiting one;
    // the loop condition guarantees that one exists. All waiting entries got the same lifetime, so
    // the earliest deadline is the oldest sign-in.
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [&](const auto& a, const auto& b) {
      return (waiting(a) ? a.second.deadline : clock::time_point::max()) <
             (waiting(b) ? b.second.deadline : clock::time_point::max());
    });
    entries_.erase(oldest);
  }
  const mb::oauth::pkce_pair pkce = mb::oauth::make_pkce();
  std::string state = mb::oauth::random_urlsafe(24);
  std::string url = mb::oauth::authorization_url(request.provider, request.redirect_uri, state, pkce.challenge,
                                                 request.address);
  request.verifier = pkce.verifier;
  entries_[state] = Entry{std::move(request), std::nullopt, clock::now() + kLifetime};
  return {std::move(url), std::move(state)};
}

bool OAuthSignIns::awaiting_callback(std::string_view state) {
  drop_expired();
  const auto it = entries_.find(state);
  return it != entries_.end() && it->second.request.has_value();
}

std::optional<OAuthSignIns::Request> OAuthSignIns::take(std::string_view state) {
  if (!awaiting_callback(state)) return std::nullopt;
  const auto it = entries_.find(state);
  std::optional<Request> request = std::move(it->second.request);
  // A moved-from optional still holds a value, so without the reset the state would count as
  // awaiting its callback again.
  it->second.request.reset();
  it->second.deadline = clock::now() + kLifetime;
  return request;
}

void OAuthSignIns::finish(std::string_view state, Outcome outcome) {
  const auto it = entries_.find(state);
  // An entry swept in the meantime is not brought back; its outcome is dropped.
  if (it == entries_.end()) return;
  it->second.outcome = std::move(outcome);
  it->second.deadline = clock::now() + kLifetime;
}

OAuthSignIns::Stage OAuthSignIns::stage(std::string_view state) {
  drop_expired();
  const auto it = entries_.find(state);
  if (it == entries_.end()) return Stage::unknown;
  if (it->second.request) return Stage::waiting_for_browser;
  return it->second.outcome ? Stage::finished : Stage::signing_in;
}

std::optional<OAuthSignIns::Outcome> OAuthSignIns::outcome(std::string_view state) {
  drop_expired();
  const auto it = entries_.find(state);
  if (it == entries_.end()) return std::nullopt;
  return it->second.outcome;
}
