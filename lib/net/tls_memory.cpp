/*
 * Remembers, for the life of the process, which combinations of service, host and configured port
 * work with implicit TLS. One call records or removes a combination and the other looks it up.
 * Both build the same text key and hold one mutex while they use the shared set.
 */
#include "net/tls_memory.h"

#include <mutex>
#include <set>
#include <string>

namespace mb::net {
namespace {

std::mutex& guard() {
  static std::mutex m;
  return m;
}

// Keys of the settings whose implicit-TLS port worked.
std::set<std::string, std::less<>>& implicit_ways() {
  // Allocated once and not freed, so it stays usable while other statics are destroyed at exit.
  static auto& ways = *new std::set<std::string, std::less<>>();
  return ways;
}

std::string key_of(std::string_view service, std::string_view host, std::uint16_t port) {
  // Host names are compared as DNS does, without regard to case.
  std::string key(service);
  key += ' ';
  for (char c : host) key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  // For example "imap", "Mail.Example.com" and 143 give "imap mail.example.com 143".
  key += ' ' + std::to_string(port);
  return key;
}

}  // namespace

bool uses_implicit_tls(std::string_view service, std::string_view host, std::uint16_t configured_port) {
  std::lock_guard lock(guard());
  return implicit_ways().contains(key_of(service, host, configured_port));
}

void remember_implicit_tls(std::string_view service, std::string_view host, std::uint16_t configured_port,
                           bool implicit) {
  std::lock_guard lock(guard());
  if (implicit)
    implicit_ways().insert(key_of(service, host, configured_port));
  else
    implicit_ways().erase(key_of(service, host, configured_port));
}

}  // namespace mb::net
