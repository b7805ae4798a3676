#include "GlobalUnit.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "LogFileUnit.h"
#include "TextCodec.h"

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

namespace {
// Views get the text escaped already, once for all of them.
void ShowEscaped(const std::string& escaped) {
  if (TActivityTap* tap = ActivityTap.load()) tap->Activity(escaped);
  if (TOperatorNotifier* notifier = OperatorNotifier.load()) notifier->ShowActivity(escaped);
}

// The lines of a message: CR LF, LF or CR each end one; a break at the very end adds no empty line.
std::vector<std::string> LinesOf(const std::string& message) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t pos = 0; pos < message.size(); ++pos) {
    if (message[pos] != '\r' && message[pos] != '\n') continue;
    lines.push_back(message.substr(start, pos - start));
    if (message[pos] == '\r' && pos + 1 < message.size() && message[pos + 1] == '\n') ++pos;
    start = pos + 1;
  }
  if (start < message.size() || lines.empty()) lines.push_back(message.substr(start));
  return lines;
}
}  // namespace

void TapActivity(const std::string& text) {
  if (TActivityTap* tap = ActivityTap.load()) tap->Activity(EscapeText(text));
}

void WriteLine(const std::string& text) {
  if (LogFile != nullptr) LogFile->WriteLine(text);
  ShowEscaped(EscapeText(text));
}

void WriteMessage(const std::string& title, const std::string& message) {
  std::vector<std::string> entries{title};
  // The views fold our line breaks into blanks: title and message on one line.
  std::string shown = EscapeText(title);
  for (const std::string& line : LinesOf(message)) {
    entries.push_back(kQuotedLineMark + line);
    shown += "\r\n" + EscapeText(line);
  }
  if (LogFile != nullptr) LogFile->WriteLines(entries);
  ShowEscaped(shown);
}

void WriteNotice(const std::string& text) { WriteNotice(text, text); }

void WriteNotice(const std::string& text, const std::string& english) {
  if (LogFile != nullptr) LogFile->WriteLine(text);
  const std::string shown = EscapeText(OperatorSpeaksEnglish() ? english : text);
  if (TActivityTap* tap = ActivityTap.load()) tap->Activity(shown);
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
