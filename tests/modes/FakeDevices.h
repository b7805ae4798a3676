// Scripted devices of modes 2 to 4 and a connection that keeps what is written.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "BaseHandUnit.h"
#include "BaseMemberUnit.h"
#include "BasePoliceUnit.h"
#include "TcpServerUnit.h"

struct FakeConnection : TConnection {
  // Writes are appended, so a reply sent in several pieces still reads as one text.
  std::string written;
  bool broken = false;
  void Write(std::string_view bytes) override {
    // Throws before anything is appended, so a failed write leaves the earlier bytes as they were.
    if (broken) throw std::system_error(std::make_error_code(std::errc::broken_pipe), "write");
    written.append(bytes);
  }
  std::string PeerAddress() const override { return "127.0.0.1"; }
};

// Every call is recorded as one text, so a test compares the whole sequence.
struct FakeMemberCard : TBaseMemberCard {
  // Returned by every call that gives a bool. Beep returns nothing, but it is still recorded and
  // can still throw.
  bool result = true;
  bool raise = false;
  // What a read gives back, also when it fails (the handler must drop it then).
  std::string cardNo = "M001", password = "pw", expireDate = "2030-01-01", guestName = "李四", score = "120";
  std::vector<std::string> calls;

  bool OpenPort() override { return Record("OpenPort"); }
  bool ClosePort() override { return Record("ClosePort"); }
  void Beep() override { Record("Beep"); }
  bool WriteCard(const std::string& CardNo, const std::string& Data1, const std::string& Data2,
                 const std::string& Data3, int Channel) override {
    return Record("WriteCard " + CardNo + "|" + Data1 + "|" + Data2 + "|" + Data3 + "|" + std::to_string(Channel));
  }
  bool ReadCard(bool ReadMode, std::string& CardNo, std::string& Password, std::string& ExpireDate,
                std::string& GuestName, std::string& Score, int Channel) override {
    // Checked before the outputs are overwritten: a handler that passes in old values gets "|not
    // cleared" added to its call text, and the comparison in the test fails.
    const bool cleared = CardNo.empty() && Password.empty() && ExpireDate.empty() && GuestName.empty() && Score.empty();
    const bool ok = Record(std::string("ReadCard ") + (ReadMode ? "true" : "false") + "|" + std::to_string(Channel) +
                          (cleared ? "" : "|not cleared"));
    // Reached only when Record did not throw, so with raise set the caller's strings keep what
    // they held.
    CardNo = cardNo, Password = password, ExpireDate = expireDate, GuestName = guestName, Score = score;
    return ok;
  }
  bool PrintCard(const std::string& CardNo, const std::string& PrintText) override {
    return Record("PrintCard " + CardNo + "|" + PrintText);
  }

 private:
  bool Record(std::string call) {
    // Recorded before the throw, so a call that fails still shows in the sequence.
    calls.push_back(std::move(call));
    if (raise) throw std::runtime_error("reader unplugged");
    return result;
  }
};

struct FakeHandCard : TBaseHandCard {
  bool result = true;
  bool raise = false;
  // Handed out by write, read and erase alike, since each takes the number by reference.
  std::string handNo = "H17";  // given back on success and on failure
  std::vector<std::string> calls;

  // Null says that this call has no number to check or fill.
  bool OpenPort() override { return Record("OpenPort", nullptr); }
  bool ClosePort() override { return Record("ClosePort", nullptr); }
  void Beep() override { Record("Beep", nullptr); }
  bool WriteHand(std::string& HandNo) override { return Record("WriteHand", &HandNo); }
  bool ReadHand(std::string& HandNo) override { return Record("ReadHand", &HandNo); }
  bool EraseHand(std::string& HandNo) override { return Record("EraseHand", &HandNo); }

 private:
  bool Record(std::string call, std::string* number) {
    if (number != nullptr) {
      // A number passed in with text shows up in the log, for example as "ReadHand|not empty".
      // Unlike the member card fake, this one fills the number before it may throw, so the
      // caller's string changes even when raise is set.
      if (!number->empty()) call += "|not empty";
      *number = handNo;
    }
    calls.push_back(std::move(call));
    if (raise) throw std::runtime_error("reader unplugged");
    return result;
  }
};

struct FakePolice : TBasePolice {
  // Empty by default: a read then finds no guest.
  std::optional<TGuest> guest;
  // ReadGuest takes no arguments, so a count is enough to tell how often the device was asked.
  int queries = 0;
  std::optional<TGuest> ReadGuest() override {
    ++queries;
    // Returns a copy and keeps the guest, so repeated queries give the same answer.
    return guest;
  }
};

// Inline, so that several test sources can include this header without a duplicate definition at
// link time.
inline TGuest SampleGuest() {
  TGuest g;
  g.RoomNo = "0101";
  g.EnterTime = "2008-06-19 14:00:00";
  // A marker text: if it turns up in a reply, a reserved field has leaked.
  g.Reserved1 = "never shown";
  g.IdCardNo = "110101199001011234";
  g.Name = "王五";
  g.Nationality = "汉";
  g.GenderID = "1";
  g.Reserved2 = "never shown either";
  g.CountryCode = "CHN";
  g.ProvinceCode = "11";
  g.Address = "北京市东城区";
  g.Birthday = "1990-01-01";
  return g;
}
