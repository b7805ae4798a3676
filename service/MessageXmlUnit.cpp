#include "MessageXmlUnit.h"

#include "IniFile.h"

namespace {
// Line ends stay as the PMS wrote them, so a print text's CR LF reaches the
// device unchanged; blank-only text stays, so "A<![CDATA[B]]> <![CDATA[C]]>" keeps its blank.
constexpr unsigned kRequestParse = (pugi::parse_default & ~pugi::parse_eol) | pugi::parse_ws_pcdata;
}  // namespace

std::string ElementText(pugi::xml_node element) {
  std::string text;
  // Walked without recursion: a 16 KiB request can nest thousands deep.
  pugi::xml_node node = element.first_child();
  while (node) {
    const pugi::xml_node_type type = node.type();
    if (type == pugi::node_pcdata || type == pugi::node_cdata) text += node.value();
    if (type == pugi::node_element && node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node != element && !node.next_sibling()) node = node.parent();
    if (node == element) break;
    node = node.next_sibling();
  }
  return text;
}

pugi::xml_node ParseRequestRoot(pugi::xml_document& document, const std::string& text) {
  const pugi::xml_parse_result parsed =
      document.load_buffer(text.data(), text.size(), kRequestParse, pugi::encoding_utf8);
  if (!parsed) throw ERequestError(std::string("XML error: ") + parsed.description());
  const pugi::xml_node root = document.document_element();
  if (!root) throw ERequestError("XML error: no root element");
  return root;
}

std::string RequestType(pugi::xml_node root) {
  std::string_view s = root.attribute("type").value();
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return std::string(s);
}

TRequestChildren::TRequestChildren(pugi::xml_node root) {
  for (pugi::xml_node child : root.children())
    if (child.type() == pugi::node_element) children_.push_back(child);
}

std::string TRequestChildren::Text(std::size_t index) const {
  if (index >= children_.size())
    throw ERequestError("List index out of bounds (" + std::to_string(index) + ")");
  return ElementText(children_[index]);
}

std::optional<int> RequestInteger(std::string_view text) {
  if (const auto value = IniFile::ParseSignedInteger(text)) return *value;
  return std::nullopt;
}

std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}
