// Where the program folder is, for quarvel and for the tools that reach it.
#pragma once

#include <string>

// Program folder with a trailing '/': `home` if given, else the executable's
// folder, or QUARVEL_INSTALLED_HOME when that folder cannot be written.
std::string ResolveProgramFolder(const std::string& home);

// The running service's control socket in a program folder (with its trailing '/').
std::string ControlSocketPath(const std::string& programFolder);
