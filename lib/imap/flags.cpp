/*
 * Copies each flag's text, in order, into a JSON array.
 */
#include "imap/flags.h"

namespace mb::imap {

boost::json::array flag_array(const value& list) {
  boost::json::array a;
  for (const auto& f : list.items) a.emplace_back(f.text);
  return a;
}

}  // namespace mb::imap
