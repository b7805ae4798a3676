#include "MessageXmlUnit.h"

#include "IniFile.h"

pugi::xml_node ParseRequestRoot(pugi::xml_document& document, const std::string& text) {
  // Line ends stay as the PMS wrote them, so a print text's CR LF reaches the device unchanged.
  const pugi::xml_parse_result parsed =
      document.load_buffer(text.data(), text.size(), pugi::parse_default & ~pugi::parse_eol, pugi::encoding_utf8);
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
  return children_[index].text().get();
}

std::optional<int> RequestInteger(std::string_view text) {
  if (const auto value = IniFile::ParseInteger(text)) return *value;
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
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}
