// What the member card, hand card and police handlers share in reading a
// request and writing a response: the root and its type, children by
// position, and values made safe to put between tags.
#pragma once

#include <pugixml.hpp>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A request the handler cannot read; the listener ends the connection without an answer.
class ERequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses the message and gives its root element; throws ERequestError for
// text that is not XML or has no root. No DTD is read; line ends and blanks
// between the pieces of a value are kept as sent.
pugi::xml_node ParseRequestRoot(pugi::xml_document& document, const std::string& text);

// The root's `type` attribute without surrounding blanks and control characters; empty when absent.
std::string RequestType(pugi::xml_node root);

// A value as the handlers read it: all text and CDATA inside the element, in
// document order, comments and processing instructions left out, so that
// "1<![CDATA[5]]>" and "1<!-- -->5" are both "15".
std::string ElementText(pugi::xml_node element);

// The root's child elements in document order; other nodes take no position.
class TRequestChildren {
 public:
  explicit TRequestChildren(pugi::xml_node root);
  std::size_t Count() const { return children_.size(); }
  // Text of child `index`; throws ERequestError when the request has no such child.
  std::string Text(std::size_t index) const;

 private:
  std::vector<pugi::xml_node> children_;
};

// An integer as the request and device texts write it; none when the text is not one.
std::optional<int> RequestInteger(std::string_view text);

// The text with & < > written as entities: all that element content needs,
// so no value can close an element or open another in the document the PMS
// reads. Quotes stay as they are: a PMS that finds values by text search
// must see O'Brien, not O&apos;Brien.
std::string XmlEscape(std::string_view text);
