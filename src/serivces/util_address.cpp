#include "serivces/util.h"
#include "text/utf8.h"

std::vector<std::string> address_formats(std::string_view text) {
  std::vector<std::string> found;
  std::size_t open = text.find('<');
  while (open != std::string_view::npos) {
    // The run from this "<" stops at the first white space or the end.
    std::size_t end = open + 1;
    while (end < text.size() && mb::text::unicode_space_at(text, end) == 0) {
      end += mb::text::utf8_next(text, end).length;
    }
    const std::string_view run = text.substr(open + 1, end - open - 1);
    const std::size_t close = run.rfind('>');
    if (close == std::string_view::npos) {
      // Every later "<" in this run ends at the same white space, again
      // without a ">": skip them all, which keeps the scan linear.
      open = text.find('<', end);
      continue;
    }
    found.emplace_back(run.substr(0, close));
    open = text.find('<', open + 1 + close + 1);
  }
  return found;
}

std::string address_format(std::string_view text) {
  std::vector<std::string> all = address_formats(text);
  return all.empty() ? std::string(text) : std::move(all.front());
}
