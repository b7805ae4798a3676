#include "GlobalUnit.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "LogFileUnit.h"

std::atomic<int> InterfaceMode{0};
std::atomic<TBaseDoorlock*> DoorlockDevice{nullptr};

namespace {
// Index 0 is unused: encoder 1 is DoorlockDevice. Atomics, so that a reader
// thread started before the list is complete sees either null or the device.
std::atomic<TBaseDoorlock*> ExtraEncoders[kMaxEncoders + 1];
std::atomic<int> ExtraEncoderCount{0};
}  // namespace

TBaseDoorlock* DoorlockForEncoder(int number) {
  if (number == 1) return DoorlockDevice.load();
  if (number < 2 || number > 1 + ExtraEncoderCount.load()) return nullptr;
  return ExtraEncoders[number].load();
}

int EncoderCount() { return 1 + ExtraEncoderCount.load(); }

void SetExtraEncoders(const std::vector<TBaseDoorlock*>& encoders) {
  const int count = static_cast<int>(std::min<std::size_t>(encoders.size(), kMaxEncoders - 1));
  ExtraEncoderCount = 0;
  for (int i = 0; i < count; ++i) ExtraEncoders[i + 2] = encoders[static_cast<std::size_t>(i)];
  for (int n = count + 2; n <= kMaxEncoders; ++n) ExtraEncoders[n] = nullptr;
  ExtraEncoderCount = count;
}

std::string EncoderPrefix(int number) {
  if (EncoderCount() <= 1) return {};
  return "编码器" + std::to_string(number) + ": ";
}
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

void WriteNotice(const std::string& text) { WriteNotice(text, text); }

void WriteNotice(const std::string& text, const std::string& english) {
  if (LogFile != nullptr) LogFile->WriteLine(text);
  const std::string& shown = OperatorSpeaksEnglish() ? english : text;
  TapActivity(shown);
  if (TOperatorNotifier* notifier = OperatorNotifier.load()) {
    notifier->ShowActivity(shown);
    return;
  }
  std::fprintf(stderr, "quarvel: %s\n", shown.c_str());
}

namespace {
// The locale's language as the C library takes it for messages.
bool LocaleSpeaksEnglish() {
  std::string locale;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      locale = value;
      break;
    }
  }
  if (locale.empty() || locale == "C" || locale == "POSIX" || locale.rfind("C.", 0) == 0) return false;
  // A language list takes precedence over a locale that names a language.
  if (const char* list = std::getenv("LANGUAGE"); list != nullptr && *list != '\0') locale = list;
  return locale.rfind("zh", 0) != 0;
}

std::atomic<int> OperatorLanguage{-1};  // -1: from the locale, at first use
}  // namespace

bool OperatorSpeaksEnglish() {
  int language = OperatorLanguage.load();
  // Only an unset language is filled in: the window may have set it meanwhile.
  if (language < 0 && !OperatorLanguage.compare_exchange_strong(language, LocaleSpeaksEnglish() ? 1 : 0))
    return language == 1;
  return OperatorLanguage.load() == 1;
}

void SetOperatorSpeaksEnglish(bool english) { OperatorLanguage.store(english ? 1 : 0); }

void ShowErrorMessage(const std::string& text) {
  if (TOperatorNotifier* notifier = OperatorNotifier.load()) {
    notifier->ShowError(text);
    return;
  }
  std::fprintf(stderr, "quarvel: %s\n", text.c_str());
}
