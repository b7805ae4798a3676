// One run of the service, with or without its window: the control socket,
// the process-wide objects, the door lock and the framework entry, each
// ended before what it uses.
#pragma once

#include <string>

#include "ApplicationUnit.h"

// Every thread the run starts inherits the caller's signal mask. The
// exit status: 0, 1 when a step raised (shown and logged), or
// TProgramFolderLock::kExitFolderServed (4) when another process serves the
// folder (shown: its process id).
int RunDoorlockService(TApplication& application, const std::string& programFolder);
