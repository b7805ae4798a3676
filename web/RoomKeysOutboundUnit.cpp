#include "RoomKeysOutboundUnit.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "BaseDoorlockUnit.h"
#include "CardOutcomeUnit.h"
#include "EncoderClaimUnit.h"
#include "GlobalUnit.h"
#include "IniFile.h"
#include "IssueCardUnit.h"
#include "IssueRecordStoreUnit.h"
#include "KeyLookupUnit.h"
#include "OperatorStatusUnit.h"
#include "RoomKeyRequestUnit.h"
#include "SysOptionUnit.h"

using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kJson = "application/json;charset=UTF-8";
// Every authorization is checked, so that the right one is never refused for
// someone else's failures (behind a proxy every source may be one address).
// A failure is answered after a pause of 1, 2, 4, 8, then 10 s by its
// source's recent failures; a success is never paused. The server holds the
// answer (HoldAnswer), not a worker.
constexpr auto kLongestPause = 10s;
// A source this long without a failure starts again from 1 s.
constexpr auto kForgetFailures = 15min;
// Paused failure answers of one source held at once: each counts among the
// source's requests under way, and the PMS may share the source (a proxy).
// Past them a failure is answered 429 at once with its pause as Retry-After.
constexpr std::size_t kMaxPausedPerSource = 2;
// Checks waiting or running for sources with recent failures (each holds a
// key worker): of one source, and in all. Past them 429 at once, unchecked.
constexpr std::size_t kMaxFailingChecksPerSource = 1, kMaxFailingChecks = 3;
// Sources remembered for the slow-down; those heard from longest ago are forgotten past this.
constexpr std::size_t kMaxPeers = 1024;
// Accepted Authorization values remembered (as keyed hashes), so that a PMS
// on keep-alive is not checked against the Argon2id hash for every key.
constexpr std::size_t kMaxAccepted = 8;

std::string Base64Decode(std::string_view in) {
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (const char c : in) {
    int d;
    if (c >= 'A' && c <= 'Z') d = c - 'A';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
    else if (c >= '0' && c <= '9') d = c - '0' + 52;
    else if (c == '+') d = 62;
    else if (c == '/') d = 63;
    else if (c == '=') break;
    else return {};
    value = (value << 6) | static_cast<unsigned>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xFF));
    }
  }
  return out;
}

// What the clerk is told when the encoder did not write or read the card.
std::string EncoderFailure(int encoder, const TCardResult& result, bool reading) {
  const std::string n = std::to_string(encoder);
  switch (result.Outcome) {
    case TCardOutcome::NoCard:
      return reading ? "No card on encoder " + n + ": put the guest's card on it and try again"
                     : "No card on encoder " + n + ": put a card on it and try again";
    case TCardOutcome::ForeignCard:
      return "The card on encoder " + n + " belongs to another system: use one of the hotel's key cards";
    case TCardOutcome::NoAnswer:
      // A late answer may follow a write that happened: the card may hold the key.
      if (!reading)
        return "Encoder " + n + " did not answer in time and may have written the card: read it (Read) before " +
               "making another key; if nothing answers, check the encoder's cable and power";
      return "Encoder " + n + " does not answer: check its cable and power, then try again";
    case TCardOutcome::Refused:
      if (reading) return "No key could be read on encoder " + n + ": put the guest's card on it and try again";
      return "Encoder " + n + " refused the card (code " + std::to_string(result.Status) + "): try another card";
    default: return std::string(reading ? "No key was read" : "The key was not made") + " on encoder " + n + ": try again";
  }
}

void Send(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), kJson);
}

}  // namespace

TRoomKeysSettings LoadRoomKeysSettings(const std::string& programFolder, const THttpsServerOptions& options) {
  TRoomKeysSettings s;
  s.HotelId = options.HotelId;
  s.ApiUser = options.ApiUser;
  s.ApiPassword = options.ApiPassword;
  const IniFile ini(programFolder + "Option.ini");
  for (int n = 1; n <= std::max(1, EncoderCount()); ++n) {
    std::string id = ini.ReadString("Encoder" + std::to_string(n), "Id", std::to_string(n));
    if (id.empty()) id = std::to_string(n);
    if (!s.EncoderIds.emplace(id, n).second)
      WriteNotice("HTTPS: encoder id " + id + " is given to more than one encoder; it names encoder " +
                  std::to_string(s.EncoderIds[id]));
  }
  const TFiasOptions fias = LoadFiasOptions(programFolder + "Option.ini");
  if (!fias.RoomMap.empty()) {
    const std::string path = fias.RoomMap[0] == '/' ? fias.RoomMap : programFolder + fias.RoomMap;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      WriteNotice("HTTPS: the room map " + path + " cannot be read (" + std::strerror(errno) +
                  "): room numbers are converted by the default rule");
    } else {
      const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      std::vector<std::string> problems;
      s.Rooms = TRoomMap::Parse(text, problems);
    }
  }
  if (s.HotelId.empty()) WriteNotice("HTTPS: [HttpsServer] HotelId is empty: every key request is answered 404");
  if (!s.ApiPassword.empty() && s.ApiPassword.rfind("$argon2", 0) != 0)
    WriteNotice("HTTPS: [HttpsServer] ApiPassword is not an Argon2 hash (a password written there as it is?): "
                "every key request is answered 401; set the password with quarvel --set-api-password");
  else if (s.ApiUser.empty() || s.ApiPassword.empty())
    WriteNotice("HTTPS: no API user or password ([HttpsServer] ApiUser, quarvel --set-api-password): every key "
                "request is answered 401");
  return s;
}

class TRoomKeysOutbound {
 public:
  explicit TRoomKeysOutbound(TRoomKeysSettings settings) : s_(std::move(settings)) {
    randombytes_buf(hashKey_.data(), hashKey_.size());
  }
  ~TRoomKeysOutbound() {
    std::lock_guard lock(runnersMutex_);
    for (TRunner& r : runners_) r.thread.join();
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    if (!Authorize(req, res)) return;
    const std::string hotel = req.matches.size() > 1 ? req.matches[1].str() : std::string();
    if (s_.HotelId.empty() || hotel != s_.HotelId) {
      Send(res, 404, ErrorBody(404, "Not Found", "This lock server does not serve hotel " + hotel));
      return;
    }
    std::string detail;
    const std::optional<TRoomKeyRequest> request = ParseRoomKeyRequest(req.body, detail);
    if (!request) {
      WriteLine("HTTPS收到无效请求（" + req.remote_addr + "）：" + detail);
      Send(res, 400, ErrorBody(400, "Bad Request", detail));
      return;
    }
    Send(res, 201, Answer(*request, req.remote_addr));
  }

 private:
  struct TRunner {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  struct TPeer {
    int failures = 0;
    std::vector<Clock::time_point> paused;  // when its failure answers now held end
    int busy = 0;    // requests between their check and their answer: never forgotten then
    std::size_t checks = 0;  // its checks waiting or running while it was failing
    Clock::time_point lastFailure{};
    Clock::time_point last{};
  };
  using THash = std::array<unsigned char, crypto_generichash_BYTES>;

  THash Hash(std::string_view text) const {
    THash h{};
    crypto_generichash(h.data(), h.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       hashKey_.data(), hashKey_.size());
    return h;
  }

  bool Authorize(const httplib::Request& req, httplib::Response& res) {
    const auto refuse = [&](int status, const std::string& detail) {
      res.set_header("WWW-Authenticate", "Basic realm=\"quarvel\", charset=\"UTF-8\"");
      Send(res, status, ErrorBody(status, status == 401 ? "Unauthorized" : "Too Many Requests", detail));
      return false;
    };
    const std::string header = req.get_header_value("Authorization");
    const THash presented = Hash(header);
    const std::string& source = req.remote_addr;
    TPeer* peer = nullptr;
    {
      std::lock_guard lock(authMutex_);
      for (const THash& known : accepted_)
        if (sodium_memcmp(known.data(), presented.data(), known.size()) == 0) return true;
      peer = &Peer(source);
      ++peer->busy;
    }
    struct TBusy {
      std::mutex& m;
      TPeer& peer;
      ~TBusy() {
        std::lock_guard lock(m);
        --peer.busy;
      }
    } busy{authMutex_, *peer};
    bool ok = false;
    // Held until the failure is counted, so that the next turn already sees this source as failing.
    std::optional<TCheckTurn> turn;
    // The scheme's name is read in any case.
    if (header.size() > 6 && std::equal(header.begin(), header.begin() + 6, "basic ",
                                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }) &&
        !s_.ApiUser.empty() && !s_.ApiPassword.empty()) {
      const std::string pair = Base64Decode(header.substr(6));
      const std::size_t colon = pair.find(':');
      if (colon != std::string::npos) {
        const THash user = Hash(pair.substr(0, colon)), expected = Hash(s_.ApiUser);
        const std::string password = pair.substr(colon + 1);
        {
          // Guesses waiting for their check hold key workers: a failing source gets one, all of them three.
          std::lock_guard lock(authMutex_);
          if (Failing(*peer, Clock::now()) && (peer->checks >= kMaxFailingChecksPerSource ||
                                               failingChecks_ >= kMaxFailingChecks)) {
            const auto wait = std::min<long long>(kLongestPause.count(), 1LL << std::min(peer->failures, 3));
            res.set_header("Retry-After", std::to_string(wait));
            return refuse(429, "Too many failed authorizations from this address: wait " + std::to_string(wait) + " s");
          }
        }
        turn.emplace(*this, *peer);
        const bool passwordOk =
            crypto_pwhash_str_verify(s_.ApiPassword.c_str(), password.data(), password.size()) == 0;
        ok = sodium_memcmp(user.data(), expected.data(), user.size()) == 0 && passwordOk;
      }
    }
    Clock::duration pause{};
    bool held = false;
    int failures = 0;
    {
      std::lock_guard lock(authMutex_);
      const auto now = Clock::now();
      if (ok) {
        peer->failures = 0;
        if (accepted_.size() == kMaxAccepted) accepted_.erase(accepted_.begin());
        accepted_.push_back(presented);
        return true;
      }
      if (now - peer->lastFailure > kForgetFailures) peer->failures = 0;
      failures = ++peer->failures;
      peer->lastFailure = now;
      pause = std::min<Clock::duration>(std::chrono::seconds(1LL << std::min(failures - 1, 6)), kLongestPause);
      std::erase_if(peer->paused, [&](Clock::time_point end) { return end <= now; });
      held = peer->paused.size() < kMaxPausedPerSource;
      if (held) peer->paused.push_back(now + pause);
    }
    turn.reset();
    WriteLine("HTTPS：" + source + " 授权失败（第" + std::to_string(failures) + "次）");
    if (!held) {
      const auto wait = std::chrono::ceil<std::chrono::seconds>(pause).count();
      res.set_header("Retry-After", std::to_string(wait));
      return refuse(429, "Too many failed authorizations from this address: wait " + std::to_string(wait) + " s");
    }
    HoldAnswer(res, std::chrono::duration_cast<std::chrono::milliseconds>(pause));
    return refuse(401, header.empty() ? "Basic authorization is required" : "The user or the password is wrong");
  }

  static bool Failing(const TPeer& peer, Clock::time_point now) {
    return peer.failures > 0 && now - peer.lastFailure <= kForgetFailures;
  }

  // One Argon2id check at a time (each takes tens of megabytes), sources
  // without recent failures first: guesses from elsewhere queued in front
  // never hold up the PMS's check.
  struct TCheckTurn {
    TRoomKeysOutbound& o;
    TPeer& peer;
    bool failing = false;
    TCheckTurn(TRoomKeysOutbound& outbound, TPeer& p) : o(outbound), peer(p) {
      std::unique_lock lock(o.authMutex_);
      failing = Failing(peer, Clock::now());
      if (failing) {
        ++peer.checks;
        ++o.failingChecks_;
      }
      o.waiting_.push_back(&peer);
      o.checkFree_.wait(lock, [&] {
        if (o.checking_) return false;
        const auto now = Clock::now();
        return Failing(peer, now) ? std::none_of(o.waiting_.begin(), o.waiting_.end(),
                                                 [&](const TPeer* w) { return !Failing(*w, now); })
                                  : true;
      });
      o.waiting_.erase(std::find(o.waiting_.begin(), o.waiting_.end(), &peer));
      o.checking_ = true;
    }
    ~TCheckTurn() {
      {
        std::lock_guard lock(o.authMutex_);
        o.checking_ = false;
        if (failing) {
          --peer.checks;
          --o.failingChecks_;
        }
      }
      o.checkFree_.notify_all();
    }
  };

  // The slow-down's record of a source, made when new (under authMutex_).
  TPeer& Peer(const std::string& source) {
    const auto now = Clock::now();
    if (!peers_.contains(source) && peers_.size() >= kMaxPeers) {
      // Forget the source heard from longest ago that has no request under way.
      auto oldest = peers_.end();
      for (auto it = peers_.begin(); it != peers_.end(); ++it)
        if (it->second.busy == 0 && (oldest == peers_.end() || it->second.last < oldest->second.last)) oldest = it;
      if (oldest != peers_.end()) peers_.erase(oldest);
    }
    TPeer& peer = peers_[source];
    peer.last = now;
    return peer;
  }

  // The 201 body of a request that is the contract.
  json Answer(const TRoomKeyRequest& r, const std::string& peer) {
    const TDateTime now = Now();
    const auto it = s_.EncoderIds.find(r.EncoderId);
    const int encoder = it != s_.EncoderIds.end() && DoorlockForEncoder(it->second) != nullptr ? it->second : 0;
    const std::string prefix = encoder > 0 ? EncoderPrefix(encoder) : std::string();
    WriteLine(prefix + "HTTPS收到（" + peer + "）: " + r.Body.dump());
    const auto reply = [&](const std::string& code, const std::string& text) {
      json a = RoomKeyAnswer(r, code, text, now);
      WriteLine(prefix + "HTTPS应答: " + a.dump());
      return a;
    };
    if (encoder == 0) return reply("UR", "Unknown encoder " + r.EncoderId + ": use an encoder id set up on the lock server");
    const TKeyPlan plan = PlanRoomKey(r, s_.Rooms, now, encoder, SysOption->DelayMinutes, SysOption->DelayMinutes2);
    if (plan.Action == TKeyAction::Refuse) return reply("UR", plan.Refusal);
    if (plan.Action == TKeyAction::Remove) {
      // Offline locks: no key can be ended from here. OK would tell the clerk it was.
      WriteLine(prefix + "房间(" + r.RoomId + ")退房，旧卡在新卡入住后失效");
      return reply("UR", "The keys of this stay cannot be ended from the lock server: each stops at its check-out, or "
                         "at the door as soon as a newer key of the room is used there (make a New key to end them now)");
    }
    std::optional<TEncoderClaim> claim =
        TryClaimEncoder(encoder, "cloud PMS " + r.EncoderTerminal + (r.UserId.empty() ? "" : " (" + r.UserId + ")"));
    if (!claim) {
      // The holder's name is its front end's own words (another language, a peer's address): the log's, not the clerk's.
      const std::string holder = EncoderClaimHolder(encoder);
      WriteLine(prefix + "HTTPS: 编码器忙" + (holder.empty() ? "" : "（" + holder + "）") + "，已答复BY");
      return reply("BY", "Encoder " + std::to_string(encoder) + " is busy: try again in a moment");
    }
    // The key runs on a thread of its own, so that the answer keeps its bound
    // whatever the encoder or the store does; the claim goes with it.
    struct TShared {
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
      json answer;
    };
    auto shared = std::make_shared<TShared>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread worker([this, r, plan, encoder, prefix, now, shared, finished, claim = std::move(*claim)]() mutable {
      json a;
      try {
        a = plan.Action == TKeyAction::Read ? Read(r, encoder, prefix, now) : MakeKey(r, plan, encoder, prefix, now);
      } catch (const std::exception& e) {
        WriteLine(prefix + e.what());
        a = RoomKeyAnswer(r, "RY", "The lock server failed on this key (see its log): try again", now);
      }
      claim.Release();
      {
        std::lock_guard lock(shared->m);
        shared->answer = std::move(a);
        shared->done = true;
      }
      shared->cv.notify_all();
      finished->store(true);
    });
    Keep(std::move(worker), finished);
    std::unique_lock lock(shared->m);
    if (!shared->cv.wait_for(lock, kKeyAnswerBound, [&] { return shared->done; })) {
      WriteLine(prefix + "HTTPS: 制卡未在" + std::to_string(kKeyAnswerBound.count() / 1000) + "秒内完成，已答复RY");
      return reply("RY", "Encoder " + std::to_string(encoder) +
                             " did not finish in time: read the card on it before making another key");
    }
    WriteLine(prefix + "HTTPS应答: " + shared->answer.dump());
    return shared->answer;
  }

  json MakeKey(const TRoomKeyRequest& r, const TKeyPlan& plan, int encoder, const std::string& prefix, TDateTime now) {
    int64_t cardNo = 0;
    const TIssueOutcome key = IssueKey(plan.Card, cardNo);
    if (key.EndsBeforeOpens) {
      WriteLine(prefix + "房间(" + r.RoomId + ")未发卡：离店时间不晚于入住时间");
      return RoomKeyAnswer(r, "UR", "The key ends before it opens (from " + UtcDateTimeText(CardMinute(key.CheckIn)) +
                                        " to " + UtcDateTimeText(CardMinute(key.CheckOut)) + "): check the departure",
                           now);
    }
    if (key.Written) CountCardIssued();
    WriteLine(prefix + "房间(" + r.RoomId + (key.Written ? ")发卡成功" : ")发卡失败"));
    if (!key.Written) return RoomKeyAnswer(r, "RY", EncoderFailure(encoder, LastCardResult(), false), now);
    std::string text = "Key made on encoder " + std::to_string(encoder) + ", card " + std::to_string(cardNo);
    if (!plan.Card.IsCopy || key.CopyStartsItsStay) text += EarlierKeysText(key);
    if (key.CopyStartsItsStay)
      text += ". No key of reservation " + (plan.Card.RegisterId.empty() ? std::string("(none named)") : plan.Card.RegisterId) +
              " is kept: this copy is made as its first key, opens at its start and, once used, ends the room's keys "
              "that open before it";
    return RoomKeyAnswer(r, "OK", text, now, cardNo, key.CheckIn, key.CheckOut);
  }

  // What a new key leaves of the room's other keys, when not every earlier one ends.
  static std::string EarlierKeysText(const TIssueOutcome& key) {
    switch (key.Earlier) {
      case TEarlierKeys::NotKept:
        return ". Earlier keys of the room are not ended: the lock server keeps no check-ins (set "
               "UseNativeDoorlockDb=1 in its Option.ini)";
      case TEarlierKeys::Unreadable:
        return ". Earlier keys of the room may go on opening: the lock server's record store cannot be read";
      case TEarlierKeys::Ended: break;
    }
    std::string text;
    if (key.EndsAdvanceKeyFrom != 0)
      text = ". No minute was left before the key of the room made in advance, valid from " +
             UtcDateTimeText(key.EndsAdvanceKeyFrom) + ": once used, this key ends that one too";
    if (key.LaterKeyFrom != 0)
      text += ". A key of the room made in advance, valid from " + UtcDateTimeText(key.LaterKeyFrom) + ", is not ended";
    return text;
  }

  // The answer to a Read: the room, validity and stay of the key on the card,
  // and none of the request's own when no key is named.
  static json ReadAnswer(const TRoomKeyRequest& r, const std::string& code, const std::string& text, TDateTime now,
                         int64_t cardNo = 0, const TCardKeyRow* key = nullptr) {
    json a = RoomKeyAnswer(r, code, text, now, cardNo);
    a.erase("reservationIdList");
    a["roomId"] = "";
    a["keyValidityStart"] = "";
    a["keyValidityEnd"] = "";
    if (key == nullptr) return a;
    a["keyValidityStart"] = UtcDateTimeText(key->CheckInTime);
    a["keyValidityEnd"] = UtcDateTimeText(key->CheckOutTime);
    a["keyCreationTime"] = UtcDateTimeText(key->OpratingTime);
    if (!key->RegisterId.empty())
      a["reservationIdList"] = json::array({{{"id", key->RegisterId}, {"type", "Reservation"}}});
    return a;
  }

  json Read(const TRoomKeyRequest& r, int encoder, const std::string& prefix, TDateTime now) {
    int64_t cardNo = 0;
    LastCardResult() = {};
    TBaseDoorlock* device = DoorlockForEncoder(encoder);
    const bool read = device != nullptr && device->ReadCard(cardNo);
    WriteLine(prefix + (read ? "读卡成功，卡号为：" + std::to_string(cardNo) : std::string("读卡失败")));
    if (!read) return ReadAnswer(r, "RY", EncoderFailure(encoder, LastCardResult(), true), now);
    const TKeyLookup lookup = LookUpKey(LastCardResult().Serial, now);
    if (!lookup.Key)
      return ReadAnswer(r, "OK", "Card " + std::to_string(cardNo) + ": " + KeyLookupText(lookup.Reason), now, cardNo);
    std::string text = "Card " + std::to_string(cardNo) + ": key found";
    if (!lookup.Key->Confirmed) text += " (its write was not confirmed by the encoder)";
    json a = ReadAnswer(r, "OK", text, now, cardNo, &*lookup.Key);
    a["roomId"] = s_.Rooms.RoomNumberOf(lookup.Key->RoomNo);
    return a;
  }

  void Keep(std::thread thread, std::shared_ptr<std::atomic<bool>> done) {
    std::lock_guard lock(runnersMutex_);
    for (auto it = runners_.begin(); it != runners_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = runners_.erase(it);
      } else {
        ++it;
      }
    }
    runners_.push_back({std::move(thread), std::move(done)});
  }

  const TRoomKeysSettings s_;
  std::array<unsigned char, crypto_generichash_KEYBYTES> hashKey_{};
  std::mutex authMutex_;  // peers_, accepted_, checking_, waiting_, failingChecks_
  std::size_t failingChecks_ = 0;
  std::map<std::string, TPeer> peers_;
  bool checking_ = false;
  std::vector<TPeer*> waiting_;  // sources of the requests waiting for their check
  std::condition_variable checkFree_;
  std::vector<THash> accepted_;
  std::mutex runnersMutex_;
  std::list<TRunner> runners_;
};

std::shared_ptr<TRoomKeysOutbound> AddRoomKeysOutbound(THttpsServer& server, TRoomKeysSettings settings) {
  auto keys = std::make_shared<TRoomKeysOutbound>(std::move(settings));
  // The exact path, under [HttpsServer] BasePath when a reverse proxy keeps its own prefix.
  server.Serves("POST [base path]/fof/v1/hotels/{hotelId}/roomKeysOutbound (the cloud PMS's key requests)");
  server.Post(R"(/fof/v1/hotels/([^/]+)/roomKeysOutbound)",
              [keys](const httplib::Request& req, httplib::Response& res) { keys->Handle(req, res); });
  return keys;
}
