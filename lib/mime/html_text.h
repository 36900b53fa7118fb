#pragma once
// Plain text of an HTML document for the text/plain alternative of a message
// we compose: the text of every text node in document order, character
// references resolved, joined with nothing in between. Elements add no line
// breaks of their own (a <p> or <br> gives none); line breaks in the source
// text stay. The content of <script> and <style> is code, not text, and is
// left out. Never fails: markup that libxml2 cannot make sense of yields
// whatever text it recovered, and empty input yields "".
#include <string>
#include <string_view>

namespace mb::mime {

std::string html_to_text(std::string_view html);

// Text made safe to stand between HTML tags or in a double-quoted attribute:
// & < > " as entities, every other byte as it is.
std::string html_escaped(std::string_view text);

}  // namespace mb::mime
