// quarvel: the door lock interface between the PMS and the card encoder.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "DescriptorLimitUnit.h"
#include "FrameworkUnit.h"
#include "GlobalUnit.h"
#include "HeadlessUnit.h"
#include "IniFile.h"
#include "OptionUnit.h"
#include "QtApplicationUnit.h"
#include "QuarvelUnit.h"
#include "RecordStoreUnit.h"
#include "SetPasswordUnit.h"
#include "StartupUnit.h"

namespace {

void Usage(std::FILE* out) {
  std::fprintf(out,
      "usage: quarvel [--home DIR]\n"
      "       quarvel --headless [--home DIR]\n"
      "       quarvel --init-db [--home DIR]\n"
      "       quarvel --set-password [--home DIR]\n"
      "       quarvel --version | --help\n"
      "  (none)       the operator window (needs a display)\n"
      "  --headless   serve the PMS without a window until SIGINT or SIGTERM\n"
      "  --init-db    create the record store's tables and exit: Client.db in the program\n"
      "               folder, or on the PostgreSQL server that RecordStore in Option.ini\n"
      "               names; an existing file or existing tables are left alone\n"
      "  --set-password  set the administrator password in Option.ini and exit: asked\n"
      "               twice without echo on a terminal, else one line of standard input\n"
      "  --home DIR   program folder holding Option.ini, the day logs and Client.db\n"
      "               (default: the folder of this executable, or %s when that\n"
      "               folder cannot be written, as for an installed program)\n"
      "  --version    print the version and exit\n"
      "  --help       print this text and exit\n",
      QUARVEL_INSTALLED_HOME);
}

}  // namespace

int main(int argc, char** argv) {
  bool headless = false;
  bool initDb = false;
  bool setPassword = false;
  std::string home;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--headless") {
      headless = true;
    } else if (arg == "--init-db") {
      initDb = true;
    } else if (arg == "--set-password") {
      setPassword = true;
    } else if (arg == "--home" && i + 1 < argc) {
      home = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("quarvel %s\n", QUARVEL_VERSION);
      return 0;
    } else {
      std::fprintf(stderr, "quarvel: unknown argument %s\n", arg.c_str());
      Usage(stderr);
      return 2;
    }
  }
  if (setPassword) return SetAdminPasswordCommand(ResolveProgramFolder(home));
  if (initDb) {
    std::string message;
    const std::string folder = ResolveProgramFolder(home);
    // An Option.ini that cannot be read may name a shared store: creating a
    // local Client.db instead would be wrong whichever it names.
    if (const int error = IniFile(folder + "Option.ini").ReadError(); error != 0) {
      std::fprintf(stderr, "quarvel: %sOption.ini cannot be read (%s): nothing was created\n", folder.c_str(),
                   std::strerror(error));
      return 1;
    }
    TOption option(folder + "Option.ini");
    option.Load();
    const int rc = CreateRecordStore(folder, option.RecordStore, message);
    std::fprintf(rc == 0 ? stdout : stderr, "%s\n", message.c_str());
    return rc == 0 ? 0 : 1;
  }
  // The window's platform starts first of all; headless there is none.
  if (!headless && !TQtApplication::DisplayAvailable()) {
    std::fprintf(stderr, "quarvel: no display for the operator window; use --headless\n");
    return 2;
  }
  // Blocked before any thread exists (the window's platform starts some), so
  // every thread inherits the mask and only the main thread takes the stop
  // signals: headless in sigwait, the window in its event loop.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::unique_ptr<TQtApplication> window;
  if (!headless) window = std::make_unique<TQtApplication>(argc, argv, &stopSignals);
  std::signal(SIGPIPE, SIG_IGN);  // a PMS that vanishes must not end the process

  // Before any thread: each PMS connection holds a descriptor.
  RaiseOpenFileLimit();
  InitializeModules(ResolveProgramFolder(home));

  THeadlessApplication headlessApplication(stopSignals);
  TApplication& application = window ? static_cast<TApplication&>(*window) : headlessApplication;
  int status = 0;
  try {
    // The door locks outlive the window and are freed even when a step raises.
    auto doorlock = std::make_unique<TQuarvel>();
    TExtraEncoders encoders;
    doorlock->OpenPort();
    encoders.OpenPorts();
    RunDoorlockInterface(application, doorlock.get());
    doorlock->ClosePort();
    encoders.ClosePorts();
    DoorlockDevice = nullptr;
  } catch (const std::exception& e) {
    DoorlockDevice = nullptr;
    WriteLine(e.what());
    ShowErrorMessage(e.what());
    status = 1;
  }
  if (headless && !headlessApplication.Listened()) status = 1;

  FinalizeModules();
  return status;
}
