// quarvel: the door lock interface between the PMS and the card encoder. This
// program is the service and links no window library; the operator window is
// quarvel-window beside it, which `quarvel` without --headless starts.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "ConsoleUserCommandUnit.h"
#include "HeadlessUnit.h"
#include "IniFile.h"
#include "OptionUnit.h"
#include "ProgramFolderUnit.h"
#include "RecordStoreUnit.h"
#include "ServiceUnit.h"
#include "SetPasswordUnit.h"

namespace {

void Usage(std::FILE* out) {
  std::fprintf(out,
      "usage: quarvel [--home DIR]\n"
      "       quarvel --headless [--home DIR]\n"
      "       quarvel --init-db [--home DIR]\n"
      "       quarvel --set-password [--home DIR]\n"
      "       quarvel --set-api-password [--home DIR]\n"
      "       quarvel --console-user add|passwd|remove NAME [--role desk|admin] [--home DIR]\n"
      "       quarvel --version | --help\n"
      "  (none)       the operator window (quarvel-window; needs a display): on the program\n"
      "               folder of a running service it shows that service, else it runs one\n"
      "  --headless   serve the PMS without a window until SIGINT or SIGTERM\n"
      "  --init-db    create the record store's tables and exit: Client.db in the program\n"
      "               folder, or on the PostgreSQL server that RecordStore in Option.ini\n"
      "               names; an existing file or existing tables are left alone\n"
      "  --set-password  set the administrator password in Option.ini and exit: asked\n"
      "               twice without echo on a terminal, else one line of standard input\n"
      "  --set-api-password  set the password of the HTTPS key operation's Basic\n"
      "               authorization ([HttpsServer] ApiPassword) the same way and exit\n"
      "  --console-user  manage the browser console's users (ConsoleUsers in the program\n"
      "               folder): add or passwd reads the password as --set-password does;\n"
      "               --role desk (watch, search, read a card; the default) or admin\n"
      "               (also the test write)\n"
      "  --home DIR   program folder holding Option.ini, the day logs and Client.db\n"
      "               (default: the folder of this executable, or %s when that\n"
      "               folder cannot be written, as for an installed program)\n"
      "  --version    print the version and exit\n"
      "  --help       print this text and exit\n",
      QUARVEL_INSTALLED_HOME);
}

// The window is a program of its own, so that the service maps no window
// library; it takes the same arguments.
int RunWindow(char** argv) {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::string window = (ec ? std::filesystem::path(QUARVEL_INSTALLED_BINDIR) : self.parent_path()) / "quarvel-window";
  argv[0] = const_cast<char*>(window.c_str());
  execv(window.c_str(), argv);
  std::fprintf(stderr,
               "quarvel: the operator window %s cannot be started (%s); it comes with the package "
               "quarvel-window. Without a window: quarvel --headless\n",
               window.c_str(), std::strerror(errno));
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool headless = false;
  bool initDb = false;
  bool setPassword = false;
  bool setApiPassword = false;
  std::string userAction, userName, userRole;
  bool consoleUser = false;
  std::string home;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--headless") {
      headless = true;
    } else if (arg == "--init-db") {
      initDb = true;
    } else if (arg == "--set-password") {
      setPassword = true;
    } else if (arg == "--set-api-password") {
      setApiPassword = true;
    } else if (arg == "--console-user" && i + 2 < argc) {
      consoleUser = true;
      userAction = argv[++i];
      userName = argv[++i];
    } else if (arg == "--role" && i + 1 < argc) {
      userRole = argv[++i];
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
  if (const std::string problem = HomeFolderProblem(home); !problem.empty()) {
    std::fprintf(stderr, "quarvel: %s\n", problem.c_str());
    return 1;
  }
  if (consoleUser) return ConsoleUserCommand(ResolveProgramFolder(home), userAction, userName, userRole);
  if (!userRole.empty()) {
    std::fprintf(stderr, "quarvel: --role goes with --console-user\n");
    return 2;
  }
  if (setPassword) return SetAdminPasswordCommand(ResolveProgramFolder(home));
  if (setApiPassword) return SetApiPasswordCommand(ResolveProgramFolder(home));
  if (initDb) {
    std::string message;
    const std::string folder = ResolveProgramFolder(home);
    // An Option.ini that cannot be read may name a shared store: creating a
    // local Client.db instead would be wrong whichever it names.
    if (const int error = IniFile(folder + "Option.ini").ReadError(); error != 0) {
      std::fprintf(stderr, "quarvel: %sOption.ini cannot be read (%s): nothing was created\n", folder.c_str(),
                   ProgramFolderErrorText(error).c_str());
      return 1;
    }
    TOption option(folder + "Option.ini");
    option.Load();
    const int rc = CreateRecordStore(folder, option.RecordStore, message);
    std::fprintf(rc == 0 ? stdout : stderr, "%s\n", message.c_str());
    return rc == 0 ? 0 : 1;
  }
  if (!headless) return RunWindow(argv);

  // Blocked before any thread exists, so every thread inherits the mask and
  // only the main thread's sigwait takes the stop signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);  // a PMS that vanishes must not end the process

  THeadlessApplication application(stopSignals);
  int status = RunDoorlockService(application, ResolveProgramFolder(home));
  if (status == 0 && !application.Listened()) status = 1;
  return status;
}
