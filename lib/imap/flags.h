#pragma once
// A parenthesised flag list (FLAGS, PERMANENTFLAGS) as the service stores
// and reports it: a JSON array of the flags' texts in the server's order.
#include <boost/json/array.hpp>

#include "imap/response.h"

namespace mb::imap {

boost::json::array flag_array(const value& list);

}  // namespace mb::imap
