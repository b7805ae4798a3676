// quarvel-window: the operator window. On the program folder of a running
// service it shows that service through its control socket; otherwise it
// runs the service itself, as the program always did.
#include <csignal>
#include <cstdio>
#include <string>

#include "ControlClientUnit.h"
#include "FrameworkUnit.h"
#include "GlobalUnit.h"
#include "MessageBoxUnit.h"
#include "ProgramFolderUnit.h"
#include "QtApplicationUnit.h"
#include "ServiceUnit.h"

namespace {

void Usage(std::FILE* out) {
  std::fprintf(out,
      "usage: quarvel-window [--home DIR]\n"
      "       quarvel-window --version | --help\n"
      "  The operator window (needs a display). When a quarvel service runs on the program\n"
      "  folder, the window shows it (closing the window leaves it running); otherwise the\n"
      "  window runs the service itself until it is closed.\n"
      "  --home DIR   program folder holding Option.ini, the day logs and Client.db\n"
      "               (default: the folder of this executable, or %s when that\n"
      "               folder cannot be written, as for an installed program)\n",
      QUARVEL_INSTALLED_HOME);
}

}  // namespace

int main(int argc, char** argv) {
  std::string home;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--home" && i + 1 < argc) {
      home = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("quarvel-window %s\n", QUARVEL_VERSION);
      return 0;
    } else {
      std::fprintf(stderr, "quarvel-window: unknown argument %s\n", arg.c_str());
      Usage(stderr);
      return 2;
    }
  }
  if (const std::string problem = HomeFolderProblem(home); !problem.empty()) {
    std::fprintf(stderr, "quarvel-window: %s\n", problem.c_str());
    return 1;
  }
  // The window's platform starts first of all.
  if (!TQtApplication::DisplayAvailable()) {
    std::fprintf(stderr, "quarvel: no display for the operator window; use --headless\n");
    return 2;
  }
  const std::string folder = ResolveProgramFolder(home);
  TControlClient probe;
  std::string error;
  const TConnectResult service = probe.Connect(ControlSocketPath(folder), error);
  probe.Close();

  // Blocked before any thread exists (the window's platform starts some), so
  // every thread inherits the mask and only the window's event loop takes
  // SIGINT and SIGTERM: the window then ends in order.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  TQtApplication window(argc, argv, &stopSignals);
  if (service == TConnectResult::Denied) {
    const std::string text = "无法连接运行中的服务（" + error + "）：请把本用户加入服务程序目录的组（quarvel）后重新登录";
    std::fprintf(stderr, "quarvel: %s\n", text.c_str());
    ShowStandardError(text);
    return 1;
  }
  if (service == TConnectResult::Connected) {
    // A view of the service: no settings, log or record store of its own.
    ProgramFolder = folder;
    window.AttachTo(ControlSocketPath(folder));
    RunDoorlockInterface(window, nullptr);
    return 0;
  }
  std::signal(SIGPIPE, SIG_IGN);  // a PMS that vanishes must not end the process
  return RunDoorlockService(window, folder);
}
