// Process-wide variables of the framework. Written on the main thread during
// start-up (before the listener runs) and only read afterwards, except
// KeepConnection (PMS workers) and DoorlockDevice (the automatic reader may
// already be polling when it is set, hence atomic).
#pragma once

#include <atomic>
#include <string>
#include <vector>

class TBaseDoorlock;
class TBasePolice;
class TBaseMemberCard;
class TBaseHandCard;
class TMainForm;
class TOption;
class TSysOption;
class TLogFile;
class TIssueRecordStore;

// 0 until a framework entry selects 1..4; the control socket reads it from its own thread.
extern std::atomic<int> InterfaceMode;
extern std::atomic<TBaseDoorlock*> DoorlockDevice;

// Encoders by number, from 1: encoder 1 is DoorlockDevice; encoders 2..N are
// the [Encoder2].. sections, installed by the start routine before the
// listener starts (not owned). Null for a number with no encoder.
constexpr int kMaxEncoders = 32;
TBaseDoorlock* DoorlockForEncoder(int number);
// 1 + the encoders installed besides DoorlockDevice.
int EncoderCount();
// Installs encoders 2..N in order (empty: encoder 1 alone); at most kMaxEncoders - 1.
void SetExtraEncoders(const std::vector<TBaseDoorlock*>& encoders);
// What each line of an exchange on encoder `number` begins with: "编码器N: "
// when there is more than one encoder, nothing when encoder 1 is alone (its
// lines stay exactly as they always were).
std::string EncoderPrefix(int number);
extern TBasePolice* PoliceDevice;
extern TBaseMemberCard* MemberDevice;
extern TBaseHandCard* HandDevice;
extern std::atomic<bool> KeepConnection;
extern TMainForm* MainForm;

extern TOption* Option;
extern TSysOption* SysOption;
extern TLogFile* LogFile;
// The issue-card record store (a TDoorlockRecordManager once start-up opened it).
extern TIssueRecordStore* DoorlockRecordManager;

// The program folder with a trailing '/': Option.ini, the day logs and Client.db live here.
extern std::string ProgramFolder;

// Appends one line to the operation log if the log exists, and shows it in
// the window's activity list (also with WriteLog off); safe from any thread.
// The text is escaped (EscapeText) for the log and for every view, so it may
// quote anything that came from outside as it came.
void WriteLine(const std::string& text);
// A message logged whole (a request as received, an answer as sent): `title`
// as one entry, then each line of `message` as an entry of its own that
// begins with kQuotedLineMark, all in one append. A line of the message thus
// never reads as one of ours, whatever it says. The views show title and
// message as one line.
inline constexpr const char* kQuotedLineMark = "| ";
void WriteMessage(const std::string& title, const std::string& message);
// A line the operator must act on (what is wrong and what to do): logged like
// WriteLine, shown in the window's activity list, printed on stderr headless.
void WriteNotice(const std::string& text);
// The same for a notice of our own with its English text: the log keeps the
// Chinese text, the operator is shown the text of the operator's language.
void WriteNotice(const std::string& text, const std::string& english);
// The operator's language: English unless the locale names Chinese or no
// language at all (C, POSIX), as the window decides; the window sets it to
// the language it chose.
bool OperatorSpeaksEnglish();
void SetOperatorSpeaksEnglish(bool english);

// What the core shows the operator. The window installs its own; without one
// (headless) the text goes to stderr. Callers log what must be logged.
class TOperatorNotifier {
 public:
  virtual ~TOperatorNotifier() = default;
  // Any thread may call; the window shows it in its error box.
  virtual void ShowError(const std::string& text) = 0;
  // The encoder-backed door lock's option dialog, modal; user-interface thread only.
  virtual void ShowDoorlockOptions() {}
  // Every line of WriteLine and WriteNotice, as it is written. Any thread;
  // must return at once (PMS threads call it on every log line).
  virtual void ShowActivity(const std::string& /*text*/) {}
  // The operator status (OperatorStatusUnit) changed. Any thread; must return at once.
  virtual void StatusChanged() {}
};
extern std::atomic<TOperatorNotifier*> OperatorNotifier;
void ShowErrorMessage(const std::string& text);

// The service's own record of what it shows (the control socket serves it to
// quarvelctl and to windows attached to the service), beside the window's
// notifier. Same rules as the notifier: any thread, must return at once.
class TActivityTap {
 public:
  virtual ~TActivityTap() = default;
  virtual void Activity(const std::string& text) = 0;
  virtual void StatusChanged() = 0;
};
extern std::atomic<TActivityTap*> ActivityTap;
// A line for the views that is not a log entry (the listener's status lines):
// to the tap only, escaped; the window and the headless service show it their own way.
void TapActivity(const std::string& text);
