#pragma once
// JSON text in the two forms the service writes, over Boost.JSON values:
//   form::envelope  reply bodies: characters outside ASCII written as UTF-8
//                   bytes, unescaped;
//   form::ascii     JSON texts kept in the store (flag lists, attachment
//                   lists): every character outside ASCII (and DEL) as a
//                   lower-case \uXXXX escape, surrogate pairs above U+FFFF.
// Both: one line, ", " between elements, ": " after keys, object members in
// insertion order, \" \\ \n \r \t \b \f, other control characters \u00xx.
// Text must be valid UTF-8 (mb::text::is_utf8); anything else is a byte string that JSON cannot
// hold, and writing it throws write_error (nothing is half-written into the
// caller's buffer in that case).
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace mb::json {

enum class form { envelope, ascii };

class write_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string dumps(const boost::json::value& v, form f);

// Appends to `out`; on write_error `out` is left as it was.
void dump(std::string& out, const boost::json::value& v, form f);

// Appends one quoted JSON string.
void dump_string(std::string& out, std::string_view text, form f);

// A double as Python's repr writes it in JSON (1.0, 1e+16, 1.5e-07, NaN, Infinity).
void dump_double(std::string& out, double d);

}  // namespace mb::json
