// Conversion between the program's UTF-8 text and the GBK bytes of Option.ini and the log.
#pragma once

#include <string>
#include <string_view>

bool IsValidUtf8(std::string_view bytes);
// Characters that GBK cannot hold become '?', so a line is never dropped for one character.
std::string Utf8ToGbk(std::string_view utf8);
// Byte sequences that are not GBK become '?'.
std::string GbkToUtf8(std::string_view gbk);
// The same for any code page iconv knows ("GBK", "ISO-8859-1", ...); "UTF-8"
// passes through with invalid sequences made '?'. An unknown code page passes
// the bytes through unchanged: KnownCodePage tells beforehand.
bool KnownCodePage(const std::string& codePage);
std::string Utf8ToCodePage(const std::string& codePage, std::string_view utf8);
std::string CodePageToUtf8(const std::string& codePage, std::string_view bytes);

// Control characters (below 0x20, and 0x7F) as <XX>, the rest as it is: a
// value quoted in a log line stays on that line.
std::string EscapeControls(std::string_view text);
