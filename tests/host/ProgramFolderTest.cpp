#include "ProgramFolderUnit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "LogFileUnit.h"
#include "TempDir.h"

namespace {

// Ids no account on a test machine has: the service's user as root sees it.
constexpr uid_t kOwner = 64123;
constexpr gid_t kGroup = 64124;

struct TFileInfo {
  uid_t Uid;
  gid_t Gid;
  mode_t Mode;
  std::string Content;
  bool operator==(const TFileInfo&) const = default;
};

TFileInfo InfoOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return {0, 0, 0, "<missing>"};
  if (S_ISLNK(st.st_mode)) return {st.st_uid, st.st_gid, st.st_mode & 07777, "<link>"};
  return {st.st_uid, st.st_gid, st.st_mode & 07777, ReadAll(path)};
}

std::vector<std::string> Names(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class TUmask {
 public:
  explicit TUmask(mode_t mask) : old_(umask(mask)) {}
  ~TUmask() { umask(old_); }

 private:
  mode_t old_;
};

// Root on a folder that the service's user owns: whatever that user put at
// the name, nothing outside the folder changes, and what root leaves there
// is the user's own.
TEST(ProgramFolderFiles, RootChangesNothingOutsideAFolderAnotherUserOwns) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir outside;
  const std::string secret = outside.File("secret");
  WriteAll(secret, "root's own\n");
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  const TFileInfo secretBefore = InfoOf(secret);
  const TUmask permissive(0);

  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    int readError;
    int replaceError;
    TFileInfo after;  // of the name, once replaced
  } cases[] = {
      {"nothing there", [](const std::string&) {}, ENOENT, 0, {kOwner, kGroup, 0640, "new"}},
      {"a link to a file of root's", [&](const std::string& at) { (void)!symlink(secret.c_str(), at.c_str()); }, ELOOP, 0,
       {kOwner, kGroup, 0640, "new"}},
      {"a FIFO", [](const std::string& at) { mkfifo(at.c_str(), 0600); }, kNotRegularFile, 0,
       {kOwner, kGroup, 0640, "new"}},
      {"the owner's file", [](const std::string& at) {
         WriteAll(at, "old");
         (void)!chown(at.c_str(), kOwner, kGroup);
         chmod(at.c_str(), 0600);
       }, 0, 0, {kOwner, kGroup, 0600, "new"}},
      {"a read-only file", [](const std::string& at) {
         WriteAll(at, "old");
         (void)!chown(at.c_str(), kOwner, kGroup);
         chmod(at.c_str(), 0444);
       }, 0, EACCES, {kOwner, kGroup, 0444, "old"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(chown(dir.Path().c_str(), kOwner, kGroup), 0);
    c.plant(dir.File("Option.ini"));
    std::string content;
    EXPECT_EQ(ReadProgramFolderFile(dir.Folder(), "Option.ini", content), c.readError);
    if (c.readError != 0) {
      EXPECT_EQ(content, "");
    }
    EXPECT_EQ(ReplaceProgramFolderFile(dir.Folder(), "Option.ini", "new"), c.replaceError);
    EXPECT_EQ(InfoOf(dir.File("Option.ini")), c.after);
    EXPECT_EQ(Names(dir), std::vector<std::string>{"Option.ini"});  // no temporary left
    EXPECT_EQ(InfoOf(secret), secretBefore);
  }
}

// In a folder of one's own a link leads nowhere one could not write anyway:
// it stays a link and its target gets the new content.
TEST(ProgramFolderFiles, ALinkInOnesOwnFolderIsFollowed) {
  TempDir dir, elsewhere;
  WriteAll(elsewhere.File("Option.ini"), "old");
  ASSERT_EQ(symlink(elsewhere.File("Option.ini").c_str(), dir.File("Option.ini").c_str()), 0);
  std::string content;
  EXPECT_EQ(ReadProgramFolderFile(dir.Folder(), "Option.ini", content), 0);
  EXPECT_EQ(content, "old");
  EXPECT_EQ(ReplaceProgramFolderFile(dir.Folder(), "Option.ini", "new"), 0);
  EXPECT_EQ(InfoOf(dir.File("Option.ini")).Content, "<link>");
  EXPECT_EQ(ReadAll(elsewhere.File("Option.ini")), "new");
}

TEST(ProgramFolderFiles, NewFilesAreReadableByTheGroupOnlyWhateverTheUmask) {
  for (const mode_t mask : {0000, 0022, 0077}) {
    SCOPED_TRACE(mask);
    TempDir dir;
    const TUmask set(mask);
    ASSERT_EQ(ReplaceProgramFolderFile(dir.Folder(), "Option.ini", "[SysOption]\r\n"), 0);
    TLogFile log(dir.Folder(), 0);
    log.WriteLine("entry");
    for (const std::string& file : {dir.File("Option.ini"), log.FileName})
      EXPECT_EQ(InfoOf(file).Mode, kProgramFileMode) << file;
  }
}

// A day's log name that the folder's owner pointed elsewhere gets no entry there.
TEST(ProgramFolderFiles, TheLogNeverAppendsThroughALink) {
  TempDir dir, outside;
  WriteAll(outside.File("passwd"), "root:x:0:0\n");
  TLogFile log(dir.Folder(), 0);
  ASSERT_EQ(symlink(outside.File("passwd").c_str(), log.FileName.c_str()), 0);
  log.WriteLine("x::0:0::/:/bin/sh");
  EXPECT_EQ(ReadAll(outside.File("passwd")), "root:x:0:0\n");
}

TEST(ProgramFolderLock, OneHolderAtATimeAndTheOthersAreToldWho) {
  TempDir dir;
  std::string text;
  {
    TProgramFolderLock first;
    ASSERT_EQ(first.Take(dir.Folder(), text), TProgramFolderLock::TResult::Taken) << text;
    EXPECT_EQ(ReadAll(TProgramFolderLock::LockPath(dir.Folder())), std::to_string(getpid()) + "\n");
    // flock locks belong to the open file: a second open conflicts, in this process as in another.
    TProgramFolderLock second;
    EXPECT_EQ(second.Take(dir.Folder(), text), TProgramFolderLock::TResult::Held);
    EXPECT_EQ(text, "pid " + std::to_string(getpid()));
  }
  TProgramFolderLock after;
  EXPECT_EQ(after.Take(dir.Folder(), text), TProgramFolderLock::TResult::Taken) << text;
}

TEST(ProgramFolderLock, WithoutALockFileItSaysWhy) {
  TempDir dir, outside;
  const std::string lockPath = TProgramFolderLock::LockPath(dir.Folder());
  struct Case {
    const char* name;
    std::string folder;
    std::function<void()> plant;
    std::string reason;
  } cases[] = {
      {"no folder", dir.File("missing/"), [] {}, "No such file or directory"},
      {"a link", dir.Folder(), [&] { (void)!symlink(outside.File("lock").c_str(), lockPath.c_str()); },
       "a link, which is not followed"},
      {"a FIFO", dir.Folder(), [&] { mkfifo(lockPath.c_str(), 0600); }, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(lockPath);
    c.plant();
    TProgramFolderLock lock;
    std::string text;
    EXPECT_EQ(lock.Take(c.folder, text), TProgramFolderLock::TResult::Unavailable);
    EXPECT_EQ(text, TProgramFolderLock::LockPath(c.folder) + ": " + c.reason);
  }
  EXPECT_FALSE(std::filesystem::exists(outside.File("lock")));
}

}  // namespace
