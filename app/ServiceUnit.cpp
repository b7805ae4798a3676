#include "ServiceUnit.h"

#include <exception>
#include <memory>

#include "ControlServerUnit.h"
#include "DescriptorLimitUnit.h"
#include "FrameworkUnit.h"
#include "GlobalUnit.h"
#include "OperatorStatusUnit.h"
#include "OptionUnit.h"
#include "ProgramFolderUnit.h"
#include "QuarvelUnit.h"
#include "StartupUnit.h"

int RunDoorlockService(TApplication& application, const std::string& programFolder) {
  // First of all, and released last: two services on one folder would race
  // for the control socket, the listener and the encoders, and each could
  // end up with a part of them.
  TProgramFolderLock folderLock;
  std::string lockText;
  const TProgramFolderLock::TResult locked = folderLock.Take(programFolder, lockText);
  if (locked == TProgramFolderLock::TResult::Held) {
    ShowErrorMessage("another quarvel (" + lockText + ") serves " + programFolder + "; this one ends");
    return TProgramFolderLock::kExitFolderServed;
  }
  // Before any thread: each PMS connection holds a descriptor.
  RaiseOpenFileLimit();
  // Before the modules, so that a view attaching later sees their start-up lines too.
  TControlServer control(programFolder);
  std::string controlError;
  const bool controlled = control.Start(controlError);
  InitializeModules(programFolder);
  control.ModulesReady();
  // A folder that cannot hold the lock file (read-only, missing) is served as before, unguarded.
  if (locked == TProgramFolderLock::TResult::Unavailable)
    WriteNotice("程序目录未能加锁（同一目录上的第二个服务将无法察觉）：" + lockText);
  if (!controlled)
    WriteNotice("控制套接字未建立（quarvelctl 与其他窗口无法连接本服务）：" + controlError,
                "no control socket (quarvelctl and other windows cannot reach this service): " + controlError);

  int status = 0;
  try {
    // The door locks outlive the window and are freed even when a step raises.
    auto doorlock = std::make_unique<TQuarvel>();
    // Encoders 2..N are installed before any port opens: their readers look them up by number.
    TExtraEncoders encoders;
    doorlock->OpenPort();
    encoders.OpenPorts();
    RunDoorlockInterface(application, doorlock.get());
    // Card requests from the socket use the door locks: they end first.
    control.Stop();
    doorlock->ClosePort();
    encoders.ClosePorts();
    DoorlockDevice = nullptr;
  } catch (const std::exception& e) {
    control.Stop();
    DoorlockDevice = nullptr;
    WriteLine(e.what());
    ShowErrorMessage(e.what());
    status = 1;
  }
  FinalizeModules();
  return status;
}
