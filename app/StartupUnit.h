// The process-wide objects in the order they come into being and end.
#pragma once

#include <string>

#include "ProgramFolderUnit.h"
// Options, then system options, then the day's log, then the record store.
// Reports once on stderr when the folder cannot hold the settings and the
// log; never fails.
void InitializeModules(const std::string& programFolder);
// The reverse: the record store, then the log; the option objects live on with the process.
void FinalizeModules();
