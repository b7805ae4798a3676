#include "ProgramFolderUnit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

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

std::string HomeFolderProblem(const std::string& home) {
  if (home.empty()) return {};
  struct stat info {};
  if (stat(home.c_str(), &info) != 0) {
    if (errno == ENOENT) return "--home " + home + ": no such folder";
    return "--home " + home + ": " + std::strerror(errno);
  }
  if (!S_ISDIR(info.st_mode)) return "--home " + home + ": not a folder";
  return {};
}

std::string ControlSocketPath(const std::string& programFolder) { return programFolder + "quarvel.sock"; }

namespace {

constexpr const char* kLockName = "quarvel.lock";
// How long a service that found the lock held waits for the holder to write
// its process id (it writes it right after taking the lock).
constexpr std::chrono::milliseconds kHolderIdWait{500};

class TFd {
 public:
  explicit TFd(int fd = -1) : fd_(fd) {}
  ~TFd() { Reset(); }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// O_PATH: a folder that may be searched but not listed still serves.
int OpenFolder(const std::string& folder) {
  return open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// A link in a folder of one's own leads nowhere one could not go anyway.
bool FollowsLinks(const struct stat& folder) { return folder.st_uid == geteuid(); }

int ReadWhole(int fd, std::string& content) {
  char chunk[8192];
  while (true) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    content.append(chunk, static_cast<size_t>(n));
  }
}

int WriteWhole(int fd, const std::string& content) {
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

// A file the program makes in its folder: the folder's group, kProgramFileMode,
// and, made by root, the folder owner's (the service must go on writing it).
// The owner first: a change of owner may clear mode bits.
int MakeFolderFile(int fd, const struct stat& folder) {
  if (geteuid() == 0) {
    if (fchown(fd, folder.st_uid, folder.st_gid) != 0) return errno;
  } else if (fchown(fd, static_cast<uid_t>(-1), folder.st_gid) != 0) {
    // Not a member of the folder's group: the file keeps the user's own.
  }
  return fchmod(fd, kProgramFileMode) == 0 ? 0 : errno;
}

// A name beside `name` that nobody else can have taken: made with O_EXCL.
int CreateTemporary(int folder, const std::string& name, std::string& tmp) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[8] = {};
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      const auto tick = std::chrono::steady_clock::now().time_since_epoch().count() + attempt;
      std::memcpy(random, &tick, sizeof random);
    }
    tmp = name + ".tmp-";
    for (unsigned char r : random) tmp += kLetters[r % (sizeof kLetters - 1)];
    const int fd = openat(folder, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

int Replace(const std::string& folder, const std::string& name, const std::string& content, bool mayFollow) {
  TFd dir(OpenFolder(folder));
  struct stat folderInfo {};
  if (dir.Get() < 0 || fstat(dir.Get(), &folderInfo) != 0) return errno;

  struct stat old {};
  bool replacesFile = false;
  if (fstatat(dir.Get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(old.st_mode) && mayFollow && FollowsLinks(folderInfo)) {
      // A link of one's own stays a link: its target is replaced.
      const std::string path = (folder.empty() || folder.back() == '/' ? folder : folder + "/") + name;
      if (char* real = realpath(path.c_str(), nullptr)) {
        const auto [targetFolder, targetName] = SplitPath(real);
        std::free(real);
        return Replace(targetFolder, targetName, content, false);
      }
    }
    replacesFile = S_ISREG(old.st_mode);
    // A read-only file stays read-only, also for root, whom access() lets through.
    if (replacesFile && ((old.st_mode & 0222) == 0 || faccessat(dir.Get(), name.c_str(), W_OK, AT_EACCESS) != 0))
      return EACCES;
  } else if (errno != ENOENT) {
    return errno;
  }

  std::string tmp;
  TFd file(CreateTemporary(dir.Get(), name, tmp));
  if (file.Get() < 0) return errno;
  int error = WriteWhole(file.Get(), content);
  if (error == 0 && replacesFile) {
    // Only root may give a file away; anyone else owns what it writes anyway.
    if (fchown(file.Get(), old.st_uid, old.st_gid) != 0 && geteuid() == 0) error = errno;
    if (error == 0 && fchmod(file.Get(), old.st_mode & 07777) != 0) error = errno;
  } else if (error == 0) {
    error = MakeFolderFile(file.Get(), folderInfo);
  }
  if (error == 0 && fsync(file.Get()) != 0) error = errno;
  if (close(file.Release()) != 0 && error == 0) error = errno;
  // rename replaces a link or a FIFO put at the name, never what it points to.
  if (error == 0 && renameat(dir.Get(), tmp.c_str(), dir.Get(), name.c_str()) != 0) error = errno;
  if (error != 0) {
    unlinkat(dir.Get(), tmp.c_str(), 0);
    return error;
  }
  // The rename itself made durable.
  TFd listing(openat(dir.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (listing.Get() >= 0) fsync(listing.Get());
  return 0;
}

}  // namespace

int ReadProgramFolderFile(const std::string& folder, const std::string& name, std::string& content) {
  content.clear();
  TFd dir(OpenFolder(folder));
  struct stat folderInfo {};
  if (dir.Get() < 0 || fstat(dir.Get(), &folderInfo) != 0) return errno;
  // O_NONBLOCK: a FIFO put at the name must not hold the reader.
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (!FollowsLinks(folderInfo)) flags |= O_NOFOLLOW;
  TFd file(openat(dir.Get(), name.c_str(), flags));
  if (file.Get() < 0) return errno;
  struct stat info {};
  if (fstat(file.Get(), &info) != 0) return errno;
  if (S_ISDIR(info.st_mode)) return EISDIR;
  if (!S_ISREG(info.st_mode)) return kNotRegularFile;
  const int error = ReadWhole(file.Get(), content);
  if (error != 0) content.clear();
  return error;
}

int ReplaceProgramFolderFile(const std::string& folder, const std::string& name, const std::string& content) {
  return Replace(folder, name, content, true);
}

int CreateProgramFolderFile(const std::string& folder, const std::string& name, const std::string& content) {
  TFd dir(OpenFolder(folder));
  struct stat folderInfo {};
  if (dir.Get() < 0 || fstat(dir.Get(), &folderInfo) != 0) return errno;
  struct stat old {};
  if (fstatat(dir.Get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  std::string tmp;
  TFd file(CreateTemporary(dir.Get(), name, tmp));
  if (file.Get() < 0) return errno;
  int error = WriteWhole(file.Get(), content);
  if (error == 0) error = MakeFolderFile(file.Get(), folderInfo);
  if (error == 0 && fsync(file.Get()) != 0) error = errno;
  if (close(file.Release()) != 0 && error == 0) error = errno;
  // A link, unlike a rename, never replaces what another put at the name meanwhile.
  if (error == 0 && linkat(dir.Get(), tmp.c_str(), dir.Get(), name.c_str(), 0) != 0) error = errno;
  unlinkat(dir.Get(), tmp.c_str(), 0);
  if (error != 0) return error;
  TFd listing(openat(dir.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (listing.Get() >= 0) fsync(listing.Get());
  return 0;
}

std::string ProgramFolderErrorText(int error) {
  if (error == ELOOP) return "a link, which is not followed";
  if (error == kNotRegularFile) return "not a regular file";
  return std::strerror(error);
}

// ---- TProgramFolderLock ----

std::string TProgramFolderLock::LockPath(const std::string& programFolder) { return programFolder + kLockName; }

TProgramFolderLock::~TProgramFolderLock() {
  if (fd_ >= 0) close(fd_);
}

TProgramFolderLock::TResult TProgramFolderLock::Take(const std::string& programFolder, std::string& text) {
  const std::string path = LockPath(programFolder);
  auto unavailable = [&](int error) {
    text = path + ": " + ProgramFolderErrorText(error);
    return TResult::Unavailable;
  };
  TFd dir(OpenFolder(programFolder));
  struct stat folderInfo {};
  if (dir.Get() < 0 || fstat(dir.Get(), &folderInfo) != 0) return unavailable(errno);

  // Never through a link, and a FIFO at the name does not block the open.
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  TFd lock;
  bool writable = true;
  for (int attempt = 0; attempt < 2 && lock.Get() < 0; ++attempt) {
    lock.Reset(openat(dir.Get(), kLockName, O_RDWR | kFlags));
    if (lock.Get() >= 0) break;
    if (errno == ENOENT) {
      lock.Reset(openat(dir.Get(), kLockName, O_RDWR | O_CREAT | O_EXCL | kFlags, kProgramFileMode));
      if (lock.Get() >= 0) MakeFolderFile(lock.Get(), folderInfo);
      if (lock.Get() < 0 && errno == EEXIST) continue;  // another one made it just now
    } else if (errno == EACCES || errno == EROFS) {
      // Another user's lock, or a read-only folder: a lock needs no write access.
      lock.Reset(openat(dir.Get(), kLockName, O_RDONLY | kFlags));
      writable = false;
    }
    if (lock.Get() < 0) return unavailable(errno);
  }
  struct stat info {};
  if (fstat(lock.Get(), &info) != 0) return unavailable(errno);
  if (!S_ISREG(info.st_mode)) return unavailable(kNotRegularFile);

  while (flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return unavailable(errno);
    std::string holder;
    const auto deadline = std::chrono::steady_clock::now() + kHolderIdWait;
    while (true) {
      char id[32] = {};
      const ssize_t n = pread(lock.Get(), id, sizeof id - 1, 0);
      holder = n > 0 ? std::string(id, static_cast<size_t>(n)) : std::string();
      while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
      if (holder.find_first_not_of("0123456789") != std::string::npos) holder.clear();
      if (!holder.empty() || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    text = holder.empty() ? std::string("a process that has not written its id") : "pid " + holder;
    return TResult::Held;
  }
  if (writable) {
    const std::string id = std::to_string(getpid()) + "\n";
    if (ftruncate(lock.Get(), 0) == 0) (void)!pwrite(lock.Get(), id.data(), id.size(), 0);
  }
  fd_ = lock.Release();
  return TResult::Taken;
}
