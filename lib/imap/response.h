#pragma once
// What the server says, as plain values: the parser fills these, the
// connection routes them, the client reads them. No I/O here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mb::imap {

// One item of response data. Quoted strings and literals both become
// `string` (their bytes, escapes removed); "NIL" becomes `nil`; digits-only
// atoms are `number` (text kept as well). An atom may carry a section and a
// partial range glued on, as FETCH items do: "BODY[HEADER.FIELDS (FROM)]<0>".
struct value {
  enum class kind { atom, number, string, nil, list };

  kind type = kind::nil;
  std::string text;           // atom, number and string
  std::uint64_t number = 0;   // number
  std::vector<value> items;   // list

  bool is_atom(std::string_view upper_name) const;  // case-insensitive
};

struct response {
  enum class kind { untagged, tagged, continuation };

  kind type = kind::untagged;
  std::string tag;  // tagged only

  // Status responses (tagged, and untagged OK/NO/BAD/PREAUTH/BYE): `status`
  // in upper case; the optional [code args] and the human text after it.
  std::string status;
  std::string code;         // upper case, e.g. "CAPABILITY", "UIDVALIDITY"
  std::vector<value> code_args;
  std::string code_raw;     // the code's bytes between the brackets, as sent
  std::string text;         // continuation text, or status text without the code

  // Untagged data: "* 3 EXISTS" has number 3 and name "EXISTS";
  // "* 3 FETCH (...)" the list in `data`; "* LIST (\Noselect) "/" a" has
  // name "LIST" and three items in `data`. Name in upper case.
  std::optional<std::uint32_t> number;
  std::string name;
  std::vector<value> data;

  // Set by the reader when a literal of this response was over the size
  // limit and was dropped (it reads as an empty string).
  bool oversized = false;

  bool is_status() const { return !status.empty(); }
  // The whole response text as RFC 3501 defines resp-text: "[CODE args] text".
  std::string resp_text() const;
};

// FETCH data: the value after the item named `name` (compared without regard
// to case) in a FETCH response's list, or null. fetch_item_prefix matches the
// start of the name, for sections the server echoes in its own spelling
// ("BODY[HEADER.FIELDS (...)]").
const value* fetch_item(const response& r, std::string_view name);
const value* fetch_item_prefix(const response& r, std::string_view name_prefix);

}  // namespace mb::imap
