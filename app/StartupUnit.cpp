#include "StartupUnit.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "DateTimeUnit.h"
#include "GlobalUnit.h"
#include "IniFile.h"
#include "LogFileUnit.h"
#include "OperatorStatusUnit.h"
#include "OptionUnit.h"
#include "QuarvelUnit.h"
#include "RecordStoreUnit.h"
#include "SysOptionUnit.h"

void InitializeModules(const std::string& programFolder) {
  ProgramFolder = programFolder;
  const std::string optionFile = ProgramFolder + "Option.ini";
  Option = new TOption(optionFile);
  Option->Load();
  SysOption = new TSysOption(optionFile);
  SysOption->Load();
  Option->LoadEncoders(SysOption->AutoReadDoorCard, SysOption->PmsServer, SysOption->PmsServerPort);
  LogFile = new TLogFile(ProgramFolder, SysOption->LogKeepDays);

  // An option file that is there but cannot be read gives every default,
  // the administrator password too, and refuses every save: say so.
  if (const int error = IniFile(optionFile).ReadError(); error != 0) {
    std::fprintf(stderr, "quarvel: %s cannot be read (%s): every setting takes its default and no setting can be saved\n",
                 optionFile.c_str(), ProgramFolderErrorText(error).c_str());
    WriteLine("无法读取选项文件" + optionFile + "（" + ProgramFolderErrorText(error) + "）：各项设置取默认值，设置无法保存");
  }

  // Encoder sections are read up to the first missing number; one beyond a
  // gap would otherwise leave its desk without an encoder and without a word.
  if (!Option->SkippedEncoderSections.empty()) {
    const std::string missing = "[Encoder" + std::to_string(Option->Encoders.size() + 2) + "]";
    std::string sections;
    for (const std::string& section : Option->SkippedEncoderSections)
      sections += (sections.empty() ? "[" : ", [") + section + "]";
    WriteNotice("选项文件中的 " + sections + " 未被读取：编码器节从 [Encoder2] 起按编号连续读取，缺少 " + missing +
                    "。请连续编号，然后重新启动",
                "Option.ini: " + sections + " not read: encoder sections are read from [Encoder2] up to the first "
                "missing number, and " + missing + " is missing. Number them without a gap, then restart");
  }

  // Nothing above fails on a bad folder, so say it once here rather than lose every entry silently.
  if (access(ProgramFolder.c_str(), W_OK) != 0) {
    const std::string reason = std::strerror(errno);
    WriteNotice("程序目录 " + ProgramFolder + " 无法写入（" + reason +
                    "）：设置和日志将丢失，并且在它可写之前无法发卡（每张卡的序号先保存到其中的 Option.ini）。"
                    "请把程序目录交给服务的用户",
                "program folder " + ProgramFolder + " cannot be written (" + reason +
                    "): settings and log entries will be lost, and no card can be issued until it can (every card's "
                    "serial is saved in Option.ini there first): give the folder to the service's user");
  }

  // Logs its own failure; the program runs on without the record store.
  OpenRecordStore(ProgramFolder, Option->RecordStore);
}

void FinalizeModules() {
  CloseRecordStore();
  delete LogFile;
  LogFile = nullptr;
}

TExtraEncoders::TExtraEncoders() {
  std::vector<TBaseDoorlock*> installed;
  for (const TEncoderOption& e : Option->Encoders) {
    encoders_.push_back(std::make_unique<TQuarvel>(e.Number));
    installed.push_back(encoders_.back().get());
  }
  SetExtraEncoders(installed);
  SetEncoderCount(EncoderCount());
}

TExtraEncoders::~TExtraEncoders() {
  SetExtraEncoders({});
  encoders_.clear();
}

void TExtraEncoders::OpenPorts() {
  for (auto& encoder : encoders_) encoder->OpenPort();
}

void TExtraEncoders::ClosePorts() {
  for (auto& encoder : encoders_) encoder->ClosePort();
}
