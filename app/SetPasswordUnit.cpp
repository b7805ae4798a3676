#include "SetPasswordUnit.h"

#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "IniFile.h"
#include "PasswordUnit.h"
#include "ProgramFolderUnit.h"
#include "SysOptionUnit.h"

namespace {

termios savedTerminal{};
volatile sig_atomic_t echoOff = 0;
int readError = 0;

// A signal while echo is off must not leave the operator's terminal mute.
void RestoreTerminalAndEnd(int sig) {
  if (echoOff != 0) tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
  signal(sig, SIG_DFL);
  raise(sig);
}

enum class TRead { Line, End, Error };

// One line of standard input without its line end; End when the input ends before any byte.
TRead ReadLine(std::string& line) {
  line.clear();
  while (true) {
    char c;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      readError = errno;
      return TRead::Error;
    }
    if (n == 0) return line.empty() ? TRead::End : TRead::Line;
    if (c == '\n') return TRead::Line;
    line.push_back(c);
  }
}

TRead ReadHidden(const char* prompt, std::string& line) {
  // Echo goes off before the prompt shows, so nothing typed at the prompt is ever shown.
  termios quiet = savedTerminal;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;  // the Enter key still moves to the next line
  echoOff = 1;
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  const TRead result = ReadLine(line);
  tcsetattr(STDIN_FILENO, TCSADRAIN, &savedTerminal);
  echoOff = 0;
  if (result == TRead::End) std::fputc('\n', stderr);
  return result;
}

// Which password a command sets: its name in messages, its prompt, where it is stored.
struct TPasswordKind {
  const char* Name;    // "administrator password"
  const char* Prompt;  // "New administrator password: "
  void (*Store)(const std::string& file, const std::string& hash);
};

const TPasswordKind* Kind = nullptr;

int Fail(const std::string& reason) {
  std::fprintf(stderr, "quarvel: %s; the %s is not changed\n", reason.c_str(), Kind->Name);
  return 1;
}

void StoreAdminPassword(const std::string& file, const std::string& hash) {
  TSysOption option(file);
  option.Load();
  option.Password = hash;
  option.Save();
}

void StoreApiPassword(const std::string& file, const std::string& hash) {
  std::lock_guard lock(OptionFileMutex());
  IniFile ini(file);
  ini.WriteString("HttpsServer", "ApiPassword", hash);
  ini.Commit();
}

constexpr TPasswordKind kAdmin{"administrator password", "New administrator password: ", &StoreAdminPassword};
constexpr TPasswordKind kApi{"API password", "New API password (the cloud PMS's Basic authorization): ",
                             &StoreApiPassword};

// Asked before the password is typed, so that nobody types it twice for nothing.
std::string WhyNotWritable(const std::string& file, const std::string& folder) {
  struct stat st {};
  if (lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if ((st.st_mode & 0222) == 0 || access(file.c_str(), W_OK) != 0)
      return file + " cannot be written (" + std::strerror((st.st_mode & 0222) == 0 ? EACCES : errno) + ")";
  }
  // The new file is written beside the old one and renamed over it.
  if (access(folder.c_str(), W_OK) != 0) return folder + " cannot be written (" + std::strerror(errno) + ")";
  return {};
}

}  // namespace

bool ReadNewPassword(const char* prompt, std::string& entry, std::string& error) {
  if (isatty(STDIN_FILENO) != 0 && tcgetattr(STDIN_FILENO, &savedTerminal) == 0) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(sig, RestoreTerminalAndEnd);
    std::string again;
    const TRead first = ReadHidden(prompt, entry);
    const TRead second = first == TRead::Line ? ReadHidden("Repeat it: ", again) : first;
    if (first == TRead::Error || second == TRead::Error) {
      error = std::string("cannot read the terminal (") + std::strerror(readError) + ")";
      return false;
    }
    if (first == TRead::End || second == TRead::End) {
      error = "no password was entered";
      return false;
    }
    if (PasswordEntry(entry) != PasswordEntry(again)) {
      error = "the two entries differ";
      return false;
    }
  } else {
    switch (ReadLine(entry)) {
      case TRead::Error: error = std::string("cannot read standard input (") + std::strerror(readError) + ")"; return false;
      case TRead::End: error = "standard input holds no password"; return false;
      case TRead::Line: break;
    }
  }
  // The same entry rule as the dialogs, so the prompt accepts what was typed here.
  entry = PasswordEntry(entry);
  if (entry.empty()) {
    error = "the password is empty";
    return false;
  }
  return true;
}

namespace {

int SetPasswordCommand(const TPasswordKind& kind, const std::string& programFolder) {
  Kind = &kind;
  const std::string file = programFolder + "Option.ini";
  // Saving over a file that could not be read would write every other key from nothing.
  if (const int error = IniFile(file).ReadError(); error != 0)
    return Fail(file + " cannot be read (" + ProgramFolderErrorText(error) + ")");
  if (const std::string why = WhyNotWritable(file, programFolder); !why.empty()) return Fail(why);

  std::string entry, why;
  if (!ReadNewPassword(kind.Prompt, entry, why)) return Fail(why);

  // Root on the service user's folder: the file is written through the
  // folder's descriptor and a new one given to the folder's owner before it
  // appears (ReplaceProgramFolderFile); nothing is followed or given away by path.
  try {
    kind.Store(file, HashPassword(entry));
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  std::printf("quarvel: %s changed in %s\n", kind.Name, file.c_str());
  return 0;
}

}  // namespace

int SetAdminPasswordCommand(const std::string& programFolder) { return SetPasswordCommand(kAdmin, programFolder); }
int SetApiPasswordCommand(const std::string& programFolder) { return SetPasswordCommand(kApi, programFolder); }
