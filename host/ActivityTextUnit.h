// An activity line as the views show it: one line, of bounded length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// A text as the views show it: line breaks as blanks, cut to at most `limit`
// bytes at a character boundary and marked with "…" when cut.
std::string ActivityText(std::string_view text, std::size_t limit);
