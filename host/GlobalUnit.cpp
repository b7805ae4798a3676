#include "GlobalUnit.h"

#include <cstdio>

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

void WriteLine(const std::string& text) {
  if (LogFile != nullptr) LogFile->WriteLine(text);
  if (TOperatorNotifier* notifier = OperatorNotifier.load()) notifier->ShowActivity(text);
}

void WriteNotice(const std::string& text) {
  if (LogFile != nullptr) LogFile->WriteLine(text);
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
