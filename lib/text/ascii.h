#pragma once
// ASCII-only case folding and trimming, for protocol and header text where
// the rules are ASCII by definition (media types, parameter names, labels).
#include <string>
#include <string_view>

namespace mb::text {

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Without leading and trailing blanks, tabs, line breaks, form and vertical feeds.
inline std::string_view trim_ascii_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace mb::text
