// Conversion between the program's UTF-8 text and the GBK bytes of Option.ini and the log.
#pragma once

#include <string>
#include <string_view>

bool IsValidUtf8(std::string_view bytes);
// Characters that GBK cannot hold become '?', so a line is never dropped for one character.
std::string Utf8ToGbk(std::string_view utf8);
// Byte sequences that are not GBK become '?'.
std::string GbkToUtf8(std::string_view gbk);
