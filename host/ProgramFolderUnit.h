// Where the program folder is, for quarvel and for the tools that reach it;
// its files as a process run by root may touch them; its lock.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <string>

// Program folder with a trailing '/': `home` if given, else the executable's
// folder, or QUARVEL_INSTALLED_HOME when that folder cannot be written.
std::string ResolveProgramFolder(const std::string& home);

// What is wrong with a --home folder given on the command line ("" when it is
// a folder, or none is given): a folder that does not exist, or a file, would
// otherwise serve or answer with every default. Every program refuses to start then.
std::string HomeFolderProblem(const std::string& home);

// The running service's control socket in a program folder (with its trailing '/').
std::string ControlSocketPath(const std::string& programFolder);

// ---- Files in the program folder ----
//
// The folder belongs to the service's user, who may put a link, a FIFO or
// another file at any name at any moment, also while root works there
// (`sudo quarvel --set-password`). So every file is reached through the
// folder's descriptor: a link at the name is followed only when the folder is
// the caller's own (it then leads nowhere the caller could not go anyway),
// only a regular file is read (a FIFO never blocks), and a file is replaced by
// a new one renamed over its name, its owner set on the descriptor before the
// rename: nothing is written or given away by a path that may have changed.
// Every program that writes the folder as root goes through these.

// Mode of every file the program makes in its folder, whatever the umask:
// the service's group (the desk users) may read them, nobody else.
constexpr mode_t kProgramFileMode = 0640;

// Reads `name` in `folder` whole. 0, or an errno: ENOENT when there is
// none, ELOOP for a link that is not followed, EISDIR for a folder,
// kNotRegularFile for anything else but a regular file. `content` is empty unless 0.
int ReadProgramFolderFile(const std::string& folder, const std::string& name, std::string& content);

// Replaces `name` in `folder` by `content`: a temporary file in the folder,
// fsync, rename, fsync of the folder, so a crash leaves the old or the new
// file. The new file keeps the mode, owner and group of the regular file it
// replaces; in place of nothing (or of a link not followed, or of anything but
// a regular file) it is kProgramFileMode, of the folder's group, and the
// folder owner's when root writes it. A regular file without write permission
// is refused, even for root. 0, or the errno of what failed (the old file is
// then left as it was).
int ReplaceProgramFolderFile(const std::string& folder, const std::string& name, const std::string& content);

// Makes `name` in `folder` with `content`, only where nothing stands at the
// name (EEXIST otherwise, also for a link): written whole under a temporary
// name and then linked in, so nobody sees it half made; kProgramFileMode, of
// the folder's group, and the folder owner's when root makes it. 0, or an errno.
int CreateProgramFolderFile(const std::string& folder, const std::string& name, const std::string& content);

// The errno these give for a name that is not a regular file.
constexpr int kNotRegularFile = EINVAL;
// An errno of the functions above as text: "a link, which is not followed"
// for ELOOP, "not a regular file", else the system's text.
std::string ProgramFolderErrorText(int error);

// ---- The folder's lock ----

// One service per program folder: an exclusive lock (flock) on quarvel.lock
// in the folder, which holds the holder's process id. Taken before anything
// else of the service, held until the service has ended everything else.
class TProgramFolderLock {
 public:
  enum class TResult {
    Taken,        // this process serves the folder
    Held,         // another process does: `text` names it ("pid 1234")
    Unavailable,  // no lock file can be had: `text` says why; the service runs without the lock
  };
  // Exit status of a service that ends because another one holds the lock.
  static constexpr int kExitFolderServed = 4;

  TProgramFolderLock() = default;
  ~TProgramFolderLock();
  TProgramFolderLock(const TProgramFolderLock&) = delete;
  TProgramFolderLock& operator=(const TProgramFolderLock&) = delete;

  TResult Take(const std::string& programFolder, std::string& text);
  static std::string LockPath(const std::string& programFolder);

 private:
  int fd_ = -1;
};
