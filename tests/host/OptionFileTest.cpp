/*
 * Checks that TOption and TSysOption can share one settings file without harming each other's
 * keys. A typical test writes raw bytes to the file, lets the objects load, change and save, then
 * compares the resulting bytes or loads them into fresh objects. The file is the only link between
 * the two objects, so each save has to keep what the other wrote. Later tests put this under
 * stress with refused permissions, two threads saving at once and a process killed while saving.
 * The last ones cover the numbered encoder sections of the same file.
 */
#include "OptionUnit.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "IniFile.h"
#include "SysOptionUnit.h"
#include "TempDir.h"

namespace {

class OptionFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Must stay declared after dir: members are initialised in declaration order, and this path is
  // built from dir. The file itself does not exist until a test writes or saves it.
  std::string ini = dir.File("Option.ini");
};

TEST_F(OptionFileTest, MissingFileGivesDefaultsAndCreatesNothing) {
  TOption option(ini);
  option.Load();
  TSysOption sys(ini);
  sys.Load();
  EXPECT_EQ(option.PortName, "COM1");
  EXPECT_EQ(option.CurrentCardNo, 1);
  EXPECT_FALSE(option.AutoReadCard);
  EXPECT_EQ(sys.Password, "mezrik");
  EXPECT_EQ(sys.DoorlockPortNo, 8886);
  EXPECT_EQ(sys.HandPortNo, 8886);
  EXPECT_EQ(sys.PolicePortNo, 8885);
  EXPECT_EQ(sys.MemberPortNo, 8883);
  EXPECT_EQ(sys.ScanPortNo, 8881);
  EXPECT_TRUE(sys.WriteLog);
  EXPECT_EQ(sys.DelayMinutes, 0);
  EXPECT_EQ(sys.DelayMinutes2, 0);
  EXPECT_FALSE(sys.UseNativeDoorlockDb);
  EXPECT_FALSE(sys.SaveDoorlockRecord);
  EXPECT_FALSE(sys.AutoReadDoorCard);
  EXPECT_EQ(sys.PmsServer, "127.0.0.1");
  EXPECT_EQ(sys.PmsServerPort, 9873);
  // Two loads have run by now, so this shows that loading falls back on defaults in memory and
  // does not write them out.
  EXPECT_FALSE(std::filesystem::exists(ini));
}

// Each row: a file, then what both objects read from it.
struct ReadCase {
  const char* name;
  const char* file;
  int doorlockPort;
  bool writeLog;
  bool useNativeDb;
  int delay;
  // Signed and 64 bits wide, so that a row can expect -2 and tell it from 4294967294.
  int64_t cardNo;
  // Expected as UTF-8, even where the row's file holds GBK bytes.
  const char* portName;
};

class OptionReadTest : public OptionFileTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(OptionReadTest, ReadsValueForms) {
  const ReadCase& c = GetParam();
  WriteAll(ini, c.file);
  TOption option(ini);
  option.Load();
  TSysOption sys(ini);
  sys.Load();
  EXPECT_EQ(sys.DoorlockPortNo, c.doorlockPort);
  EXPECT_EQ(sys.WriteLog, c.writeLog);
  EXPECT_EQ(sys.UseNativeDoorlockDb, c.useNativeDb);
  EXPECT_EQ(sys.DelayMinutes, c.delay);
  EXPECT_EQ(option.CurrentCardNo, c.cardNo);
  EXPECT_EQ(option.PortName, c.portName);
}

// Values a row does not set are expected at their defaults: 8886, true, false, 0, 1, "COM1". Hex
// counts with 0x or $, so 22B7 gives 8192+512+176+7 = 8887. A bad number is dropped whole: 88a6
// gives 8886, not 88. The word "true" is tried on two switches with opposite defaults, and each
// keeps its own, which proves that the word is not parsed. $FFFFFFFE is taken as a signed 32-bit
// number, hence -2.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionReadTest,
    ::testing::Values(
        ReadCase{"SectionSpelledDoorLock", "[DoorLockOption]\r\nPortName=COM4\r\nDelayMinutes=30\r\nCurrentCardNo=77\r\n",
                 8886, true, false, 30, 77, "COM4"},
        ReadCase{"SectionInCapitals", "[DOORLOCKOPTION]\nPORTNAME=/dev/ttyUSB0\ndelayminutes=5\ncurrentcardno=9\n", 8886,
                 true, false, 5, 9, "/dev/ttyUSB0"},
        ReadCase{"HexPort", "[SysOption]\nDoorlockPortNo=0x22B7\n", 8887, true, false, 0, 1, "COM1"},
        ReadCase{"DollarHexPort", "[SysOption]\nDoorlockPortNo=$22B7\n", 8887, true, false, 0, 1, "COM1"},
        ReadCase{"SignBeforeHexGivesDefault", "[SysOption]\nDoorlockPortNo=-0x10\n[DoorlockOption]\nDelayMinutes=-0x10\n",
                 8886, true, false, 0, 1, "COM1"},
        ReadCase{"BadIntegerGivesDefault", "[SysOption]\nDoorlockPortNo=88a6\n", 8886, true, false, 0, 1, "COM1"},
        ReadCase{"WordTrueIsNotAnInteger",
                 "[SysOption]\nWriteLog=true\n[DoorlockOption]\nUseNativeDoorlockDb=true\n", 8886, true, false, 0, 1,
                 "COM1"},
        ReadCase{"AnyNonZeroIsTrue", "[SysOption]\nWriteLog=2\n[DoorlockOption]\nUseNativeDoorlockDb=-1\n", 8886, true,
                 true, 0, 1, "COM1"},
        ReadCase{"ZeroIsFalse", "[SysOption]\nWriteLog=0\n", 8886, false, false, 0, 1, "COM1"},
        ReadCase{"CounterSignExtended", "[DoorlockOption]\nCurrentCardNo=$FFFFFFFE\n", 8886, true, false, 0, -2, "COM1"},
        ReadCase{"GbkText", "[DoorlockOption]\nPortName=\xC3\xC5\xCB\xF8\n", 8886, true, false, 0, 1,
                 "\xE9\x97\xA8\xE9\x94\x81"}),  // 门锁
    [](const auto& row) { return std::string(row.param.name); });

// With no file yet, a save writes all three keys of this object, including the two still at their
// defaults, with CR LF ends. Keys of the other object do not appear.
TEST_F(OptionFileTest, FirstCounterSaveWritesOneSectionInKeyOrder) {
  TOption option(ini);
  option.Load();
  option.CurrentCardNo = 2;
  option.Save();
  EXPECT_EQ(ReadAll(ini), "[DoorlockOption]\r\nPortName=COM1\r\nCurrentCardNo=2\r\nAutoReadCard=0\r\n");
}

// The saves alternate on purpose: option was loaded before sys saved DelayMinutes=15, so its
// second save would undo that value if it wrote back what it knew from loading.
TEST_F(OptionFileTest, SavesOfBothObjectsKeepEveryOtherByte) {
  const std::string original =
      "; hotel settings\r\n[SysOption]\r\nWriteLog = 1\r\nCustom=keep me\r\n\r\n"
      "[DoorLockOption]\r\nPortName=COM2\r\nCurrentCardNo=5\r\n\r\n[Other]\r\nx=\xC4\xE3\r\n";
  WriteAll(ini, original);
  TOption option(ini);
  option.Load();
  TSysOption sys(ini);
  sys.Load();
  option.CurrentCardNo = 6;
  option.Save();
  sys.DelayMinutes = 15;
  sys.Save();
  option.PortName = "门锁口";
  option.Save();

  const std::string after = ReadAll(ini);
  // Keys that were missing are added after the section's last key and before the blank line that
  // closes it. The comment line, the unknown key Custom and the spaces in "WriteLog = 1" come
  // through unchanged.
  EXPECT_EQ(after.substr(0, after.find("[DoorLockOption]")),
            "; hotel settings\r\n[SysOption]\r\nWriteLog = 1\r\nCustom=keep me\r\nPassword=mezrik\r\n"
            "DoorlockPortNo=8886\r\nHandPortNo=8886\r\nPolicePortNo=8885\r\nMemberPortNo=8883\r\n"
            "ScanPortNo=8881\r\n\r\n");
  // These two bytes belong to a section neither object knows, and they must come through without a
  // change of encoding.
  EXPECT_NE(after.find("\r\n[Other]\r\nx=\xC4\xE3\r\n"), std::string::npos);
  // The three characters of the port name are stored as six GBK bytes, and the section keeps its
  // own spelling, DoorLockOption.
  EXPECT_NE(after.find("PortName=\xC3\xC5\xCB\xF8\xBF\xDA\r\nCurrentCardNo=6\r\n"), std::string::npos);

  TOption reread(ini);
  reread.Load();
  TSysOption sysReread(ini);
  sysReread.Load();
  EXPECT_EQ(reread.PortName, "门锁口");
  EXPECT_EQ(reread.CurrentCardNo, 6);
  EXPECT_EQ(sysReread.DelayMinutes, 15);
  EXPECT_TRUE(sysReread.WriteLog);
}

TEST_F(OptionFileTest, CounterIsStoredAsItsLow32Bits) {
  TOption option(ini);
  // This is 4294967301, or 2^32 + 5, so the low 32 bits are 5.
  option.CurrentCardNo = 0x1'0000'0005LL;
  option.Save();
  // Cleared so that the 5 checked below can only come from the file.
  option.CurrentCardNo = 0;
  option.Load();
  EXPECT_EQ(option.CurrentCardNo, 5);
}

TEST_F(OptionFileTest, UnwritableFileRaisesAndKeepsTheFile) {
  WriteAll(ini, "[DoorlockOption]\r\nCurrentCardNo=5\r\n");
  // Replacing a file by rename needs write permission on the folder, not on the file, so the save
  // has to respect the read-only mode by itself.
  chmod(ini.c_str(), 0444);
  TOption option(ini);
  option.Load();
  option.CurrentCardNo = 6;
  try {
    option.Save();
    FAIL() << "Save wrote a read-only file";
  } catch (const EIniFileException& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to write to " + ini);
  }
  EXPECT_EQ(ReadAll(ini), "[DoorlockOption]\r\nCurrentCardNo=5\r\n");

  // A save does not create the folder it needs; it raises the same exception type.
  TSysOption sys(dir.File("missing-folder/Option.ini"));
  EXPECT_THROW(sys.Save(), EIniFileException);
}

// Runs `body` on a thread of its own without the capabilities that let root
// read and write any file, so that permissions hold for it as for anyone.
// Capabilities set by the system call are the calling thread's alone.
void WithFilePermissionsEnforced(const std::function<void()>& body) {
  // The join keeps everything that body captures by reference alive until it has run. An exception
  // leaving body would end the whole process, so callers catch what they expect inside it.
  std::thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the call splits the 64 capability bits over two elements. Both bits cleared
    // below are under 32 and so lie in data[0].
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    // If the capabilities cannot be read, body still runs, with the thread's rights as they were.
    if (syscall(SYS_capget, &header, data) == 0) {
      data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
      syscall(SYS_capset, &header, data);
    }
    body();
  }).join();
}

// A file that exists but cannot be read must not be rewritten from nothing:
// the keys of the other object (the administrator password above all) would go.
TEST_F(OptionFileTest, UnreadableFileIsNeverRewritten) {
  // The port numbers and the counter differ from the defaults, so a file rebuilt from defaults
  // could not pass for this one.
  const std::string original =
      "[SysOption]\r\nPassword=$argon2id$stored\r\nDoorlockPortNo=9001\r\n"
      "[DoorlockOption]\r\nPortName=/dev/encoder\r\nCurrentCardNo=41\r\nDelayMinutes=30\r\n";
  WriteAll(ini, original);
  ASSERT_EQ(chmod(ini.c_str(), 0200), 0);  // the process may write it, not read it

  std::vector<std::string> errors;
  TOption option(ini);
  TSysOption sys(ini);
  WithFilePermissionsEnforced([&] {
    option.Load();
    sys.Load();
    option.CurrentCardNo = 42;
    // Both objects are tried, since either could wipe the other's keys. Results are collected here
    // and compared after the thread has ended.
    for (const std::function<void()>& save : {std::function<void()>([&] { option.Save(); }),
                                              std::function<void()>([&] { sys.Save(); })}) {
      try {
        save();
        errors.push_back("saved");
      } catch (const EIniFileException& e) {
        errors.push_back(e.what());
      }
    }
  });
  // Load gives the defaults, as for a missing file; Save refuses.
  EXPECT_EQ(option.PortName, "COM1");
  EXPECT_EQ(sys.DoorlockPortNo, 8886);
  EXPECT_EQ(errors, std::vector<std::string>(2, "Unable to write to " + ini));

  struct stat info {};
  ASSERT_EQ(stat(ini.c_str(), &info), 0);
  // Checked before the chmod below, which ReadAll needs to get at the content. A file put in place
  // of the old one with other permissions would show here.
  EXPECT_EQ(info.st_mode & 07777, 0200u);
  ASSERT_EQ(chmod(ini.c_str(), 0600), 0);
  EXPECT_EQ(ReadAll(ini), original);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);  // no temporary left
}

// A line that the save adds must take the file's own line end: AutoReadCard=0 ends in a lone CR,
// not CR LF.
TEST_F(OptionFileTest, LoneCrLineEndsAreReadAndKept) {
  WriteAll(ini, "[SysOption]\rDoorlockPortNo=9001\r[DoorlockOption]\rPortName=COM3\rCurrentCardNo=41\r");
  TOption option(ini);
  option.Load();
  TSysOption sys(ini);
  sys.Load();
  EXPECT_EQ(option.PortName, "COM3");
  EXPECT_EQ(option.CurrentCardNo, 41);
  EXPECT_EQ(sys.DoorlockPortNo, 9001);

  option.CurrentCardNo = 42;
  option.Save();
  EXPECT_EQ(ReadAll(ini),
            "[SysOption]\rDoorlockPortNo=9001\r[DoorlockOption]\rPortName=COM3\rCurrentCardNo=42\rAutoReadCard=0\r");
}

// Notepad saves UTF-8 with a byte-order mark: the first section must still be read,
// its text taken as UTF-8, and the mark kept through a save.
TEST_F(OptionFileTest, ByteOrderMarkIsSkippedAndKept) {
  // PmsServer holds UTF-8 bytes. The GbkText row above shows that a file without the mark has its
  // text read as GBK, so the mark decides the encoding.
  WriteAll(ini, "\xEF\xBB\xBF[SysOption]\r\nDoorlockPortNo=9001\r\n"
                "[DoorlockOption]\r\nCurrentCardNo=41\r\nPmsServer=\xE5\x89\x8D\xE5\x8F\xB0\r\n");
  TSysOption sys(ini);
  sys.Load();
  EXPECT_EQ(sys.DoorlockPortNo, 9001);
  EXPECT_EQ(sys.PmsServer, "\xE5\x89\x8D\xE5\x8F\xB0");
  TOption option(ini);
  option.Load();
  EXPECT_EQ(option.CurrentCardNo, 41);
  option.CurrentCardNo = 42;
  option.Save();
  // The mark takes 3 bytes and "[SysOption]" 11, which makes 14.
  EXPECT_EQ(ReadAll(ini).substr(0, 14), "\xEF\xBB\xBF[SysOption]");
  TSysOption reread(ini);
  reread.Load();
  EXPECT_EQ(reread.DoorlockPortNo, 9001);
}

// Each thread has its own object and changes its own key, so they meet only in the file. Reading,
// changing and replacing it must be one exclusive step: a save built on an older copy could put
// DelayMinutes back from 150 to 149.
TEST_F(OptionFileTest, ConcurrentSavesOfBothObjectsLoseNothing) {
  TOption option(ini);
  TSysOption sys(ini);
  constexpr int kRounds = 150;
  std::thread counter([&] {
    for (int i = 1; i <= kRounds; ++i) {
      option.CurrentCardNo = i;
      option.Save();
    }
  });
  std::thread system([&] {
    for (int i = 1; i <= kRounds; ++i) {
      sys.DelayMinutes = i;
      sys.Save();
    }
  });
  counter.join();
  system.join();
  TOption o(ini);
  o.Load();
  TSysOption s(ini);
  s.Load();
  EXPECT_EQ(o.CurrentCardNo, kRounds);
  EXPECT_EQ(s.DelayMinutes, kRounds);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

// A process killed in the middle of saving leaves a whole file, old or new.
TEST_F(OptionFileTest, KilledWriterNeverLeavesATornFile) {
  const std::string padding(20000, 'p');  // big enough that a torn write would show
  for (int round = 0; round < 15; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child must not leave this block, or it would carry on running the tests as a second
    // process. It saves until killed, and _exit ends it without running the parent's exit
    // handlers.
    if (child == 0) {
      TSysOption sys(ini);
      sys.PmsAllowedHosts = padding;
      for (int i = 0;; ++i) {
        // The first letter alternates and the delay counts up, so each save has new content to
        // write.
        sys.PmsServer = (i % 2 ? "A" : "B") + padding;
        sys.DelayMinutes = i;
        try {
          sys.Save();
        } catch (...) {
          _exit(1);
        }
      }
    }
    // The delay grows from 2 ms in round 0 to 23 ms in round 14, so that the kill lands at
    // different moments of a save. The file stays between rounds, so later children replace an
    // existing one.
    usleep(2000 + static_cast<useconds_t>(round) * 1500);
    kill(child, SIGKILL);
    // Waits until the child is really gone, so that nothing changes the file while it is read.
    waitpid(child, nullptr, 0);
    if (!std::filesystem::exists(ini)) continue;  // killed before the first rename
    const std::string content = ReadAll(ini);
    // This is the last line a complete save writes here, so a file cut short anywhere would lack
    // it.
    ASSERT_TRUE(content.ends_with("PmsServerPort=9873\r\n")) << "round " << round;
    TSysOption check(ini);
    check.Load();
    // One letter plus the padding: 20001 characters.
    EXPECT_EQ(check.PmsServer.size(), padding.size() + 1);
  }
}

}  // namespace

namespace {

TEST_F(OptionFileTest, EncoderSectionsAreReadUpToTheFirstGapWithEncoderOnesReaderDefaults) {
  WriteAll(ini,
           "[DoorlockOption]\r\nPortName=COM1\r\n"
           "[Encoder2]\r\nPortName=tcp://10.0.0.5:4001\r\nWorkstations=10.0.0.21, desk2\r\n"
           "[Encoder3]\r\nWorkstations=10.0.0.22\r\nAutoReadDoorCard=0\r\nPmsServer=10.0.0.9\r\nPmsServerPort=0x2000\r\n"
           "[Encoder5]\r\nPortName=COM5\r\n");
  TOption option(ini);
  option.Load();
  // The arguments are the reader defaults for sections that do not set their own. Encoder 2 takes
  // all three below, while encoder 3 overrides them.
  option.LoadEncoders(true, "127.0.0.1", 9873);
  ASSERT_EQ(option.Encoders.size(), 2u);  // [Encoder5] stands after a gap
  // The list starts at encoder 2, so encoder n stands at index n - 2.
  const TEncoderOption& two = option.Encoders[0];
  EXPECT_EQ(two.Number, 2);
  EXPECT_EQ(two.PortName, "tcp://10.0.0.5:4001");
  EXPECT_EQ(two.Workstations, "10.0.0.21, desk2");
  EXPECT_TRUE(two.AutoReadDoorCard);
  EXPECT_EQ(two.PmsServer, "127.0.0.1");
  EXPECT_EQ(two.PmsServerPort, 9873);
  const TEncoderOption& three = option.Encoders[1];
  EXPECT_EQ(three.PortName, "COM1");
  EXPECT_FALSE(three.AutoReadDoorCard);
  EXPECT_EQ(three.PmsServer, "10.0.0.9");
  EXPECT_EQ(three.PmsServerPort, 0x2000);
  // Lookup goes by encoder number, not list index. Number 1 is the port in [DoorlockOption], and a
  // number without an entry gives an empty name.
  EXPECT_EQ(option.EncoderPortName(1), "COM1");
  EXPECT_EQ(option.EncoderPortName(3), "COM1");
  EXPECT_EQ(option.EncoderPortName(4), "");
}

TEST_F(OptionFileTest, EncoderPortIsSavedInItsOwnSectionAndNothingElseMoves) {
  const std::string before =
      "[DoorlockOption]\r\nPortName=COM1\r\nCurrentCardNo=7\r\n[Encoder2]\r\nPortName=COM2\r\nWorkstations=a\r\n";
  WriteAll(ini, before);
  TOption option(ini);
  option.Load();
  option.LoadEncoders(false, "127.0.0.1", 9873);
  option.SaveEncoderPortName(2, "/dev/ttyUSB1");
  // AutoReadCard is still absent from [DoorlockOption], which shows that saving encoder 2's port
  // does not also save the three main keys.
  EXPECT_EQ(ReadAll(ini),
            "[DoorlockOption]\r\nPortName=COM1\r\nCurrentCardNo=7\r\n[Encoder2]\r\nPortName=/dev/ttyUSB1\r\nWorkstations=a\r\n");
  EXPECT_EQ(option.EncoderPortName(2), "/dev/ttyUSB1");
  // Encoder 1's is the plain save of the three keys, as the dialog always did.
  option.SaveEncoderPortName(1, "COM3");
  // Now AutoReadCard=0 appears, at the end of its own section and ahead of [Encoder2], whose
  // earlier change stays.
  EXPECT_EQ(ReadAll(ini), "[DoorlockOption]\r\nPortName=COM3\r\nCurrentCardNo=7\r\nAutoReadCard=0\r\n[Encoder2]\r\n"
                          "PortName=/dev/ttyUSB1\r\nWorkstations=a\r\n");
}

}  // namespace
