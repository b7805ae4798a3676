#include "GlobalUnit.h"

#include <cstdio>

#include "IssueRecordStoreUnit.h"
#include "LogFileUnit.h"

int InterfaceMode = 0;
std::atomic<TBaseDoorlock*> DoorlockDevice{nullptr};
TBasePolice* PoliceDevice = nullptr;
TBaseMemberCard* MemberDevice = nullptr;
TBaseHandCard* HandDevice = nullptr;
std::atomic<bool> KeepConnection{false};
TMainForm* MainForm = nullptr;

TOption* Option = nullptr;
TSysOption* SysOption = nullptr;
TLogFile* LogFile = nullptr;
TIssueRecordStore* DoorlockRecordManager = nullptr;

std::string ProgramFolder;

std::atomic<TOperatorNotifier*> OperatorNotifier{nullptr};
std::atomic<TActivityTap*> ActivityTap{nullptr};

void TapActivity(const std::string& text) {
  if (TActivityTap* tap = ActivityTap.load()) tap->Activity(text);
}

void WriteLine(const std::string& text) {
  if (LogFile != nullptr) LogFile->WriteLine(text);
  TapActivity(text);
  if (TOperatorNotifier* notifier = OperatorNotifier.load()) notifier->ShowActivity(text);
}

void WriteNotice(const std::string& text) {
  if (LogFile != nullptr) LogFile->WriteLine(text);
  TapActivity(text);
  if (TOperatorNotifier* notifier = OperatorNotifier.load()) {
    notifier->ShowActivity(text);
    return;
  }
  std::fprintf(stderr, "quarvel: %s\n", text.c_str());
}

void ShowErrorMessage(const std::string& text) {
  if (TOperatorNotifier* notifier = OperatorNotifier.load()) {
    notifier->ShowError(text);
    return;
  }
  std::fprintf(stderr, "quarvel: %s\n", text.c_str());
}

namespace {
class TNoRecordStore final : public TIssueRecordStore {
 public:
  TDateTime GetLastCheckInTime(const std::string&) override { return 0; }
  void UpdateLastCheckInTime(const std::string&, TDateTime) override {}
  void AddRoom(const std::string&, TDateTime) override {}
  void AddIssueCardRecord(const std::string&, const std::string&, const std::string&, int, TDateTime, TDateTime,
                          TDateTime, bool, const std::string&, TDateTime) override {}
};
}  // namespace

TIssueRecordStore& RecordStore() {
  static TNoRecordStore none;
  return DoorlockRecordManager != nullptr ? *DoorlockRecordManager : none;
}
