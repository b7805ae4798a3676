// How request texts are read: date-times in the program's fixed formats
// ("yyyy-MM-dd" and "hh:mm:ss") and Boolean flags. Pure functions.
#pragma once

#include <string_view>

#include "DateTimeUnit.h"

// "2008-06-19 14:30" or "2008-06-19 14:30:00" (seconds and milliseconds
// optional, a missing time is midnight). Throws EConvertError otherwise.
TDateTime ParseRequestDateTime(std::string_view text);

// A number is true when not zero; "True"/"False" in any case; anything else false.
bool ParseRequestBool(std::string_view text);
