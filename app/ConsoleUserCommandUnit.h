// quarvel --console-user add|passwd|remove NAME [--role desk|admin]: the
// browser console's users, managed from the command line.
#pragma once

#include <string>

// Returns the exit status: 0 done, 1 refused or failed (the reason on stderr), 2 bad arguments.
int ConsoleUserCommand(const std::string& programFolder, const std::string& action, const std::string& name,
                       const std::string& role);
