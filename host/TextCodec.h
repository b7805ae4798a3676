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

// A text as the log and the operator's views write it: one line of valid
// UTF-8 that cannot move a terminal's cursor or colours, whatever came in.
// "\\" for a backslash, so that no escape can be forged; \n \r \t; \xNN for
// the other C0 controls, DEL and each byte that is not UTF-8; \u{NN} for the
// C1 controls, the line and paragraph separators and the bidirectional
// overrides. Everything else (Chinese among it) stays as it is.
std::string EscapeText(std::string_view text);
