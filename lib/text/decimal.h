#pragma once
// The one decimal reader for text from clients, servers and mail: digits
// only (no sign, no blanks, no "+"), the whole text consumed, and a value
// that does not fit T is a failure rather than a wrap-around.
#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>

namespace mb::text {

template <std::integral T>
std::optional<T> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace mb::text
