#pragma once
// The decimal readers for text from clients, servers and mail. Each takes
// the whole text or fails, and a value that does not fit T is a failure
// rather than a wrap-around. The plain reader takes digits only (no sign,
// no blanks, no "+"); the signed one also a leading "-".
#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>

namespace mb::text {

inline bool all_decimal_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

template <std::integral T>
std::optional<T> parse_decimal(std::string_view text) {
  if (!all_decimal_digits(text)) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// An optional "-" before the digits; T's lowest value is read too.
template <std::signed_integral T>
std::optional<T> parse_signed_decimal(std::string_view text) {
  const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (!all_decimal_digits(digits)) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace mb::text
