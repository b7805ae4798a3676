// The process-wide objects in the order they come into being and end.
#pragma once

#include <memory>
#include <string>
#include <vector>

class TQuarvel;

#include "ProgramFolderUnit.h"
// Options, then system options, then the day's log, then the record store.
// Reports once on stderr when the folder cannot hold the settings and the
// log; never fails.
void InitializeModules(const std::string& programFolder);
// The reverse: the record store, then the log; the option objects live on with the process.
void FinalizeModules();

// Encoders 2..N of the option file ([Encoder2]..): created and installed
// (SetExtraEncoders, the status list) on construction, before any port
// opens, since their readers look them up by number; uninstalled and freed
// on destruction.
class TExtraEncoders {
 public:
  TExtraEncoders();
  ~TExtraEncoders();
  TExtraEncoders(const TExtraEncoders&) = delete;
  TExtraEncoders& operator=(const TExtraEncoders&) = delete;

  // One that does not open leaves the others serving; it is tried again at its next request.
  void OpenPorts();
  void ClosePorts();

 private:
  std::vector<std::unique_ptr<TQuarvel>> encoders_;
};
