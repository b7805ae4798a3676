// What both record stores share: the text form of their date-times and the
// form of their error lines.
#pragma once

#include <string>
#include <string_view>

#include "DateTimeUnit.h"

// Date-times are stored as local-time text "yyyy-mm-dd hh:nn:ss.zzz": exact to the
// millisecond, readable in the sqlite3 shell, and understood by SQLite's date functions.
std::string FormatRecordDateTime(TDateTime value);
// Reads "yyyy-mm-dd", optionally followed by ' ' or 'T' and "hh:nn", ":ss" and ".z"
// (any count of fraction digits; milliseconds kept), so that values typed by hand in
// the shell read too. False for anything else or for a date or time out of range.
bool ParseRecordDateTime(std::string_view text, TDateTime& value);

// A LIKE pattern that finds `part` anywhere, its own % _ and \ taken literally
// (escape character \), for the issue-record search of both stores.
std::string ContainsPattern(const std::string& part);

// One log line "数据库错误(operation): reason", the form of every record-store
// error whichever store it comes from. Never throws.
void LogRecordStoreError(std::string_view operation, const std::string& reason) noexcept;
