/*
 * Converts between HTML and plain text in both directions. html_to_text lets libxml2 build a tree,
 * recovering from broken markup, and collect_text walks it in document order, appending text and
 * CDATA content. Nothing is put between elements, so two paragraphs a and b come out as ab.
 */
#include "mime/html_text.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <climits>
#include <memory>

namespace mb::mime {
namespace {

struct doc_free {
  void operator()(xmlDoc* doc) const noexcept { xmlFreeDoc(doc); }
};

// Elements matched here are not descended into, which keeps their source out of the text; case is
// ignored.
bool is_code_element(const xmlNode* node) {
  return xmlStrcasecmp(node->name, BAD_CAST "script") == 0 ||
         xmlStrcasecmp(node->name, BAD_CAST "style") == 0;
}

// Iterative walk: a hostile document nested a hundred thousand levels deep
// must not exhaust the stack.
void collect_text(xmlNode* start, std::string& out) {
  xmlNode* node = start;
  while (node != nullptr) {
    bool descend = false;
    switch (node->type) {
      case XML_TEXT_NODE:
      case XML_CDATA_SECTION_NODE:
        if (node->content != nullptr) out += reinterpret_cast<const char*>(node->content);
        break;
      case XML_ELEMENT_NODE:
        descend = !is_code_element(node);
        break;
      default:
        break;
    }
    if (descend && node->children != nullptr) {
      node = node->children;
      continue;
    }
    // Climbs until an ancestor has a next sibling; reaching the document node or a null parent
    // means the whole tree has been visited.
    while (node != nullptr && node->next == nullptr) {
      node = node->parent;
      if (node == nullptr || node->type == XML_HTML_DOCUMENT_NODE) return;
    }
    if (node != nullptr) node = node->next;
  }
}

}  // namespace

std::string html_to_text(std::string_view html) {
  // The parser takes the length as an int, so a larger size would not survive the cast below.
  if (html.empty() || html.size() > INT_MAX) return {};
  // The client hands us UTF-8 (it came through JSON), whatever a <meta> in
  // the document claims.
  std::unique_ptr<xmlDoc, doc_free> doc(
      htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8",
                     HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                         HTML_PARSE_NONET | HTML_PARSE_COMPACT));
  std::string out;
  if (doc && doc->children != nullptr) collect_text(doc->children, out);
  return out;
}

// One pass over the input, so the ampersands it writes are not escaped again. A single quote
// passes unchanged: an attribute holding the result must use double quotes.
std::string html_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace mb::mime
