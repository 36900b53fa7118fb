#pragma once
// GMime's parse of a whole message, on a stack the message cannot overflow.
// While it parses, GMime copies the charset name of an RFC 2231 parameter
// (name*=charset'lang'value) onto the stack with alloca, and once more when
// it looks the name up; the name is as long as the mail makes it, up to the
// whole header. Small messages are parsed where the caller is; a larger one
// on a thread whose stack outgrows anything it can hold.
#include <string_view>

#include <gmime/gmime.h>

#include "mime/gmime_ptr.h"

namespace mb::mime {

// The message GMime makes of `raw` (which must outlive the call), or null.
gobject_ptr<GMimeMessage> construct_message(std::string_view raw);

}  // namespace mb::mime
