#include "ProgramFolderUnit.h"

#include <unistd.h>

#include <filesystem>

std::string ResolveProgramFolder(const std::string& home) {
  std::filesystem::path folder;
  if (!home.empty()) {
    folder = std::filesystem::absolute(home);
  } else {
    std::error_code ec;
    folder = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    if (ec) folder = std::filesystem::current_path();
    // A build tree holds its own settings; an installed program's files
    // live elsewhere. Root may write /usr/bin, hence the folder's name too.
    if (access(folder.c_str(), W_OK) != 0 || folder == QUARVEL_INSTALLED_BINDIR) folder = QUARVEL_INSTALLED_HOME;
  }
  std::string text = folder.lexically_normal().string();
  if (text.empty() || text.back() != '/') text += '/';
  return text;
}

std::string ControlSocketPath(const std::string& programFolder) { return programFolder + "quarvel.sock"; }
