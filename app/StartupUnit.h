// The process-wide objects in the order they come into being and end.
#pragma once

#include <string>

// Program folder with a trailing '/': `home` if given, else the executable's
// folder, or QUARVEL_INSTALLED_HOME when that folder cannot be written.
std::string ResolveProgramFolder(const std::string& home);
// Options, then system options, then the day's log, then the record store.
// Reports once on stderr when the folder cannot hold the settings and the
// log; never fails.
void InitializeModules(const std::string& programFolder);
// The reverse: the record store, then the log; the option objects live on with the process.
void FinalizeModules();
