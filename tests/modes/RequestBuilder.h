// Requests as the PMS writes them: a typed root whose children are read by position.
#pragma once

#include <string>
#include <vector>

inline std::string Request(const std::string& type, const std::vector<std::string>& children) {
  std::string xml = "<Request type=\"" + type + "\">";
  for (size_t i = 0; i < children.size(); ++i)
    xml += "<C" + std::to_string(i) + ">" + children[i] + "</C" + std::to_string(i) + ">";
  return xml + "</Request>";
}
