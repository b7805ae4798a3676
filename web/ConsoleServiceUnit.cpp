#include "ConsoleServiceUnit.h"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "ActivityTextUnit.h"
#include "BaseDoorlockUnit.h"
#include "CardOutcomeUnit.h"
#include "ConsoleUserUnit.h"
#include "DateTimeUnit.h"
#include "DoorlockRecordManagerUnit.h"
#include "EncoderClaimUnit.h"
#include "IssueCardUnit.h"
#include "IssueRecordStoreUnit.h"
#include "KeyLookupUnit.h"
#include "OperatorStatusUnit.h"
#include "OptionUnit.h"
#include "PasswordUnit.h"
#include "PgRecordStoreUnit.h"
#include "RecordTextUnit.h"
#include "RequestTextUnit.h"
#include "SysOptionUnit.h"

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kTestGuest = "Test";
constexpr std::size_t kMaxFieldBytes = 100;
constexpr std::size_t kMaxThrottleEntries = 10000;
constexpr std::size_t kLinesPerChunk = 200;
// A source this long without a failed login starts again from its free tries.
constexpr std::chrono::minutes kForgetFailures{15};
// How often a waiting event stream looks again whether its user still has that password.
constexpr std::chrono::milliseconds kStreamRecheck{500};
// How long a card request waits for its encoder behind the PMS's key requests.
constexpr std::chrono::seconds kClaimWait{20};

std::string Dump(const json& object) { return object.dump(-1, ' ', false, json::error_handler_t::replace); }

TConsoleResponse Json(int status, const json& body) {
  TConsoleResponse response;
  response.Status = status;
  response.Body = Dump(body);
  return response;
}

TConsoleResponse Error(int status, const std::string& error, const std::string& detail = {}) {
  json body = {{"error", error}};
  if (!detail.empty()) body["detail"] = detail;
  return Json(status, body);
}

TConsoleResponse Redirect(const std::string& location) {
  TConsoleResponse response;
  response.Status = 303;
  response.ContentType = "text/plain";
  response.Headers.emplace_back("Location", location);
  return response;
}

std::string RandomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
  hex.pop_back();
  return hex;
}

std::string CookieValue(const std::string& header, const std::string& name) {
  std::size_t at = 0;
  while (at < header.size()) {
    while (at < header.size() && (header[at] == ' ' || header[at] == ';')) ++at;
    const std::size_t end = std::min(header.find(';', at), header.size());
    const std::string part = header.substr(at, end - at);
    if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 && part[name.size()] == '=')
      return part.substr(name.size() + 1);
    at = end;
  }
  return {};
}

bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// What a spreadsheet reads as the start of a formula, after any spaces:
// = + - @, a tab or CR, and their full-width and small forms.
bool StartsLikeFormula(std::string_view text) {
  static constexpr std::string_view kSpaces[] = {" ", "\u3000"};
  static constexpr std::string_view kStarts[] = {"=", "+", "-", "@", "\t", "\r", "\uFF1D", "\uFF0B",
                                                 "\uFF0D", "\uFF20", "\uFE66", "\uFE62", "\uFE63", "\uFE6B"};
  for (bool skipped = true; skipped;) {
    skipped = false;
    for (const std::string_view space : kSpaces)
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        skipped = true;
      }
  }
  return std::any_of(std::begin(kStarts), std::end(kStarts), [&](std::string_view s) { return text.starts_with(s); });
}

const char* StateName(TEncoderState state) {
  switch (state) {
    case TEncoderState::Open: return "open";
    case TEncoderState::NotOpen: return "not-open";
    case TEncoderState::NotAnswering: return "not-answering";
    case TEncoderState::Closed: return "closed";
    default: return "unknown";
  }
}

// The key link's state with its peer, reason and start; null when no link is configured.
json FiasJson(const TFiasLinkStatus& link) {
  // In the order of the state's enumeration, None first.
  static constexpr const char* kNames[] = {"none", "connecting", "starting", "alive", "down", "ended"};
  const auto index = static_cast<std::size_t>(link.State);
  if (index == 0) return json();
  json fias = {{"state", index < std::size(kNames) ? kNames[index] : "unknown"}, {"peer", link.Peer},
               {"reason", link.Reason}};
  fias["since"] = StampText(link.Since);
  return fias;
}

json StatusJson() {
  const TOperatorStatus status = OperatorStatus();
  json encoders = json::array();
  for (const TEncoderStatus& e : status.Encoders) {
    json encoder = {{"encoder", e.Number}, {"port", e.Port}, {"state", StateName(e.State)}, {"reason", e.Reason}};
    if (e.State != TEncoderState::Unknown) encoder["since"] = StampText(e.Since);
    encoders.push_back(std::move(encoder));
  }
  json result = {{"mode", InterfaceMode.load()},
                 {"encoders", std::move(encoders)},
                 {"listener", {{"port", status.ListenerPort}, {"pms_connections", status.PmsConnections}}},
                 {"cards_today", status.CardsToday}};
  if (json fias = FiasJson(status.FiasLink); !fias.is_null()) result["fias"] = std::move(fias);
  if (!status.Https.Address.empty())
    result["https"] = {{"address", status.Https.Address},
                       {"tls", status.Https.Tls},
                       {"certificate_expiry", status.Https.CertificateExpiry},
                       {"last_request", status.Https.LastRequest}};
  TIssueRecordStore* store = DoorlockRecordManager;
  // Opened at start-up whatever the options, but used only when one of them is on.
  const bool kept = SysOption == nullptr || SysOption->UseNativeDoorlockDb || SysOption->SaveDoorlockRecord;
  if (store == nullptr || !kept) {
    result["record_store"] = {{"kind", "none"}};
  } else if (auto* pg = dynamic_cast<TPgRecordStore*>(store)) {
    result["record_store"] = {{"kind", "postgresql"}, {"location", pg->Location()}, {"answers", pg->Connected()}};
  } else if (auto* sqlite = dynamic_cast<TDoorlockRecordManager*>(store)) {
    result["record_store"] = {{"kind", "sqlite"}, {"location", sqlite->FileName()}, {"answers", sqlite->Connected()}};
  }
  return result;
}

struct TLine {
  std::chrono::system_clock::time_point When;
  std::string Text;
};
using TLinePtr = std::shared_ptr<const TLine>;

struct TSession {
  std::string Name, Hash, Token;
  Clock::time_point Created, LastUsed;
};

struct TThrottle {
  unsigned Failures = 0;
  Clock::time_point Until, LastFailure;
  std::vector<Clock::time_point> Held;  // when its failure answers now held end
};

// Failure answers of one source held at once: each counts among the source's
// requests under way, which clerks behind the same proxy share.
constexpr std::size_t kMaxHeldPerSource = 2;
// Checks waiting or running for sources with recent failures: of one source, and in all.
constexpr std::size_t kMaxFailingChecksPerSource = 1, kMaxFailingChecks = 3;

struct TAuth {
  std::string Id, Name, Token;
  TConsoleRole Role = TConsoleRole::Desk;
  std::string Hash;  // of the password the session was opened with
};

// A date ("yyyy-mm-dd") or a date and time; nullopt for anything else.
std::optional<TDateTime> ParseDay(const std::string& text) {
  TDateTime value = 0;
  if (text.size() < 10 || !ParseRecordDateTime(text, value)) return std::nullopt;
  return value;
}

// The watching console's state, kept by the service's list while its stream is open.
struct TWatchState {
  std::string SessionId, User, Hash;
  bool Ended = false;  // its session ended: logout, eviction
  Clock::time_point Checked{};
  std::deque<TLinePtr> Queue;
  std::size_t Missed = 0;
  std::uint64_t StatusSeen = 0;
  Clock::time_point LastStatus{};
  std::condition_variable Wake;
};

}  // namespace

struct TConsoleService::Impl : std::enable_shared_from_this<Impl> {
  Impl(std::string programFolder, TConsoleLimits l) : folder(std::move(programFolder)), limits(l) {}

  const std::string folder;
  const TConsoleLimits limits;
  // Read by whichever thread writes a line, set by Start.
  std::atomic<TActivityTap*> previous = nullptr;
  bool started = false;

  std::mutex usersMutex;
  std::vector<TConsoleUser> users;
  struct stat usersStat {};
  bool usersRead = false;

  std::mutex sessionsMutex;  // sessions and throttles
  std::map<std::string, TSession> sessions;
  std::map<std::string, TThrottle> throttles;  // by source
  // Argon2id takes 64 MiB a check: one at a time (under sessionsMutex),
  // sources without recent failures first, so that guesses queued from
  // elsewhere never hold up a clerk's login. Checks of failing sources waiting
  // are bounded, so that guesses never hold every console worker either.
  std::condition_variable checkFree;
  bool checking = false;
  std::size_t cleanWaiting = 0, failingWaiting = 0;
  std::map<std::string, std::size_t> failingBySource;
  std::mutex verifyMutex;  // dummyHash
  std::string dummyHash;

  std::mutex feedMutex;  // backlog, watchers, each watcher's state
  std::deque<TLinePtr> backlog;
  std::vector<std::shared_ptr<TWatchState>> watchers;
  std::uint64_t statusGeneration = 1;
  bool stopping = false;

  // The status event of a generation, made once for every watching console.
  std::mutex statusMutex;
  std::uint64_t statusMade = 0;
  std::string statusEvent;

  std::string StatusEvent(std::uint64_t generation);

  std::optional<TConsoleUser> User(const std::string& name) {
    std::lock_guard lock(usersMutex);
    const std::string path = ConsoleUsersPath(folder);
    struct stat now {};
    const bool exists = stat(path.c_str(), &now) == 0;
    const bool changed = !usersRead || !exists || now.st_ino != usersStat.st_ino ||
                         now.st_mtim.tv_sec != usersStat.st_mtim.tv_sec ||
                         now.st_mtim.tv_nsec != usersStat.st_mtim.tv_nsec || now.st_size != usersStat.st_size;
    if (changed) {
      std::string error;
      if (!LoadConsoleUsers(folder, users, error)) users.clear();
      usersStat = now;
      usersRead = exists;
    }
    for (const TConsoleUser& user : users)
      if (user.Name == name) return user;
    return std::nullopt;
  }

  // The request's session, if it has a live one; `touch` counts it as use.
  std::optional<TAuth> Authenticate(const TConsoleRequest& request, bool touch) {
    const std::string id = CookieValue(request.Cookie, kCookieName);
    if (id.empty()) return std::nullopt;
    TSession session;
    {
      std::lock_guard lock(sessionsMutex);
      const auto it = sessions.find(id);
      if (it == sessions.end()) return std::nullopt;
      const Clock::time_point now = Clock::now();
      if (now - it->second.LastUsed > limits.Idle || now - it->second.Created > limits.Lifetime) {
        sessions.erase(it);
        return std::nullopt;
      }
      if (touch) it->second.LastUsed = now;
      session = it->second;
    }
    // A removed user, or a changed password, ends the sessions opened with the old one.
    const std::optional<TConsoleUser> user = User(session.Name);
    if (!user || user->Hash != session.Hash) {
      std::lock_guard lock(sessionsMutex);
      sessions.erase(id);
      return std::nullopt;
    }
    return TAuth{id, session.Name, session.Token, user->Role, session.Hash};
  }

  bool SessionAlive(const std::string& id) {
    std::lock_guard lock(sessionsMutex);
    const auto it = sessions.find(id);
    if (it == sessions.end()) return false;
    const Clock::time_point now = Clock::now();
    return now - it->second.LastUsed <= limits.Idle && now - it->second.Created <= limits.Lifetime;
  }

  // A stream lives while its session does and its user keeps the password it logged in with.
  bool StreamAlive(const TWatchState& state) {
    if (!SessionAlive(state.SessionId)) return false;
    const std::optional<TConsoleUser> user = User(state.User);
    return user && user->Hash == state.Hash;
  }

  // Ends the event streams of these sessions now, not at their next look.
  void EndStreams(const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    std::lock_guard lock(feedMutex);
    for (const auto& w : watchers)
      if (std::find(ids.begin(), ids.end(), w->SessionId) != ids.end()) {
        w->Ended = true;
        w->Wake.notify_all();
      }
  }

  // How long until `source` may try again (zero: now).
  Clock::duration Locked(const std::string& source, Clock::time_point now) {
    const auto it = throttles.find(source);
    return it == throttles.end() || it->second.Until <= now ? Clock::duration::zero() : it->second.Until - now;
  }

  void Failed(const std::string& source, Clock::time_point now) {
    if (throttles.size() >= kMaxThrottleEntries && !throttles.contains(source)) {
      std::erase_if(throttles, [&](const auto& entry) {
        return entry.second.Until < now && now - entry.second.LastFailure > kForgetFailures;
      });
      // Still full: the source whose wait ends first gives its place up.
      if (throttles.size() >= kMaxThrottleEntries)
        throttles.erase(std::min_element(throttles.begin(), throttles.end(), [](const auto& a, const auto& b) {
          return a.second.Until < b.second.Until;
        }));
    }
    TThrottle& t = throttles[source];
    if (now - t.LastFailure > kForgetFailures) t.Failures = 0;
    ++t.Failures;
    t.LastFailure = now;
    // A typo and a quick retry cost only the failure's own answer; then 2, 4 ... seconds.
    if (t.Failures <= limits.FreeFailures) return;
    const unsigned shift = std::min(t.Failures - limits.FreeFailures, 16U);
    const auto wait = std::min<Clock::duration>(std::chrono::seconds(1) * (1LL << shift), limits.MaxBackoff);
    // Counted from the failure's answer, which itself waits FailDelay.
    t.Until = now + limits.FailDelay + wait;
  }

  static TConsoleResponse WaitAnswer(Clock::duration wait) {
    const auto seconds = std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(wait).count());
    TConsoleResponse response = Redirect("/console/login.html?error=wait&seconds=" + std::to_string(seconds));
    response.Headers.emplace_back("Retry-After", std::to_string(seconds));
    return response;
  }

  // A login's turn for its check (see checkFree); made under sessionsMutex.
  struct TCheckTurn {
    Impl& o;
    std::string source;
    bool failing;
    TCheckTurn(Impl& owner, std::unique_lock<std::mutex>& lock, const std::string& from, bool isFailing)
        : o(owner), source(from), failing(isFailing) {
      if (failing) {
        ++o.failingWaiting;
        ++o.failingBySource[source];
      } else {
        ++o.cleanWaiting;
      }
      o.checkFree.wait(lock, [&] { return !o.checking && (!failing || o.cleanWaiting == 0); });
      (failing ? o.failingWaiting : o.cleanWaiting) -= 1;
      o.checking = true;
    }
    ~TCheckTurn() {
      {
        std::lock_guard lock(o.sessionsMutex);
        o.checking = false;
        if (failing && --o.failingBySource[source] == 0) o.failingBySource.erase(source);
      }
      o.checkFree.notify_all();
    }
  };

  TConsoleResponse Login(const TConsoleRequest& request) {
    if (request.Method != "POST") return Error(405, "method not allowed");
    // Another site's page posting our form: the browser names its origin. A
    // reverse proxy in front may pass the browser's host on in X-Forwarded-Host
    // (a header no form can set).
    if (!request.Origin.empty() && !request.Host.empty() && request.Origin != "https://" + request.Host &&
        (request.ForwardedHost.empty() || request.Origin != "https://" + request.ForwardedHost))
      return Error(403, "cross-site login refused");
    const auto nameField = request.Params.find("name");
    const auto passwordField = request.Params.find("password");
    if (nameField == request.Params.end() || passwordField == request.Params.end() || nameField->second.empty())
      return Redirect("/console/login.html?error=missing");
    const std::string& name = nameField->second;
    const std::string& source = request.Peer;
    std::optional<TConsoleUser> user = ValidUserName(name) ? User(name) : std::nullopt;
    bool ok = false;
    std::optional<TCheckTurn> turn;
    {
      std::unique_lock lock(sessionsMutex);
      const auto now = Clock::now();
      const auto t = throttles.find(source);
      const bool failing = t != throttles.end() && t->second.Failures > 0 && now - t->second.LastFailure <= kForgetFailures;
      if (failing && (failingBySource[source] >= kMaxFailingChecksPerSource || failingWaiting >= kMaxFailingChecks)) {
        if (failingBySource[source] == 0) failingBySource.erase(source);
        return WaitAnswer(std::max<Clock::duration>(Locked(source, now), limits.FailDelay));
      }
      turn.emplace(*this, lock, source, failing);
    }
    {
      std::lock_guard lock(verifyMutex);
      try {
        // An unknown name costs what a known one costs, so the time tells nothing.
        if (dummyHash.empty()) dummyHash = HashPassword(RandomHex(16));
        ok = VerifyPassword(user ? user->Hash : dummyHash, passwordField->second) && user.has_value();
      } catch (const std::exception&) {
        ok = false;
      }
    }
    turn.reset();
    if (!ok) {
      // Every login is checked, so the right password is never refused for
      // another's failures (behind a proxy all may share one address); a
      // failure's answer is held, longer as its source keeps failing.
      Clock::duration wait{}, hold{};
      {
        std::lock_guard lock(sessionsMutex);
        const Clock::time_point now = Clock::now();
        Failed(source, now);
        wait = Locked(source, now);
        TThrottle& t = throttles[source];
        std::erase_if(t.Held, [&](Clock::time_point end) { return end <= now; });
        if (t.Held.size() < kMaxHeldPerSource) {
          hold = std::max<Clock::duration>(limits.FailDelay, wait);
          t.Held.push_back(now + hold);
        } else {
          // Its answers already held end first: this one says how long that is.
          wait = std::max(wait, *std::max_element(t.Held.begin(), t.Held.end()) - now);
        }
      }
      // What was typed as the name is told only when it names a user: it may be a password typed in the wrong field.
      WriteLine(user ? "浏览器控制台：用户 " + user->Name + " 登录失败（来自 " + request.Peer + "）"
                     : "浏览器控制台：未知用户名登录失败（来自 " + request.Peer + "）");
      // A held answer comes when the wait is over; one past them is told the wait at once.
      TConsoleResponse response = hold > Clock::duration::zero() ? Redirect("/console/login.html?error=failed")
                                                                 : WaitAnswer(wait);
      response.Hold = std::chrono::duration_cast<std::chrono::milliseconds>(hold);
      return response;
    }
    TSession session{user->Name, user->Hash, RandomHex(32), Clock::now(), Clock::now()};
    const std::string id = RandomHex(32);
    std::vector<std::string> ended;
    {
      std::lock_guard lock(sessionsMutex);
      // The source's failures stay counted: behind a proxy a clerk's login must not clear a guesser's.
      const Clock::time_point now = Clock::now();
      std::erase_if(sessions, [&](const auto& entry) {
        const bool over = now - entry.second.LastUsed > limits.Idle || now - entry.second.Created > limits.Lifetime;
        if (over) ended.push_back(entry.first);
        return over;
      });
      ended.push_back(Evict(user->Name));
      sessions[id] = session;
    }
    EndStreams(ended);
    WriteLine("浏览器控制台：用户 " + user->Name + " 登录（来自 " + request.Peer + "）");
    TConsoleResponse response = Redirect("/console/");
    response.Headers.emplace_back("Set-Cookie", std::string(kCookieName) + "=" + id +
                                                    "; Path=/console; HttpOnly; Secure; SameSite=Strict");
    return response;
  }

  // Makes room for a session of `name`: past the user's own cap its least
  // recently used session ends, so one user's logins never end another's;
  // past the overall cap, that of a user holding the most. The id ended, if any.
  std::string Evict(const std::string& name) {
    std::map<std::string, std::size_t> held;
    for (const auto& [id, s] : sessions) ++held[s.Name];
    std::string whose;
    if (held[name] >= std::max<std::size_t>(1, limits.MaxSessionsPerUser)) {
      whose = name;
    } else if (sessions.size() >= std::max<std::size_t>(1, limits.MaxSessions)) {
      whose = std::max_element(held.begin(), held.end(), [](const auto& a, const auto& b) {
                return a.second < b.second;
              })->first;
    } else {
      return {};
    }
    auto oldest = sessions.end();
    for (auto it = sessions.begin(); it != sessions.end(); ++it)
      if (it->second.Name == whose && (oldest == sessions.end() || it->second.LastUsed < oldest->second.LastUsed))
        oldest = it;
    const std::string id = oldest->first;
    sessions.erase(oldest);
    return id;
  }

  TConsoleResponse Logout(const TAuth& auth) {
    {
      std::lock_guard lock(sessionsMutex);
      sessions.erase(auth.Id);
    }
    EndStreams({auth.Id});
    WriteLine("浏览器控制台：用户 " + auth.Name + " 退出");
    TConsoleResponse response = Json(200, {{"ok", true}});
    response.Headers.emplace_back("Set-Cookie", std::string(kCookieName) +
                                                    "=; Path=/console; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
    return response;
  }

  // The search the query asks for; an error response when a parameter is wrong.
  std::optional<TConsoleResponse> ReadSearch(const TConsoleRequest& request, TIssueSearch& search, bool paged) {
    const auto param = [&](const char* key) {
      const auto it = request.Params.find(key);
      return it == request.Params.end() ? std::string() : it->second;
    };
    for (const char* key : {"room", "guest", "register", "from", "to", "page", "size"})
      if (param(key).size() > kMaxFieldBytes) return Error(400, "bad parameter", key);
    search.Room = param("room");
    search.GuestName = param("guest");
    search.RegisterId = param("register");
    const std::string fromText = param("from"), toText = param("to");
    const TDateTime today = static_cast<double>(static_cast<long long>(Now()));
    TDateTime from = today, to = today + 1;
    if (!fromText.empty()) {
      const auto value = ParseDay(fromText);
      if (!value) return Error(400, "bad parameter", "from");
      from = *value;
      if (toText.empty()) to = 1e6;  // from a day on, with no end
    }
    if (!toText.empty()) {
      const auto value = ParseDay(toText);
      if (!value) return Error(400, "bad parameter", "to");
      // A day alone is the whole day.
      to = toText.size() == 10 ? *value + 1 : *value;
      if (fromText.empty()) from = 0;
    }
    if (to <= from) return Error(400, "bad parameter", "to");
    search.From = from > 0 ? FormatRecordDateTime(from) : "";
    search.To = to < 1e6 ? FormatRecordDateTime(to) : "";
    if (!paged) {
      search.Offset = 0;
      search.Limit = kMaxCsvRows;
      return std::nullopt;
    }
    const auto number = [&](const char* key, std::size_t fallback, std::size_t most) -> std::optional<std::size_t> {
      const std::string text = param(key);
      if (text.empty()) return fallback;
      if (text.size() > 9 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
      const std::size_t value = std::stoul(text);
      if (value < 1 || value > most) return std::nullopt;
      return value;
    };
    const auto page = number("page", 1, 1000000), size = number("size", 50, kMaxPageSize);
    if (!page) return Error(400, "bad parameter", "page");
    if (!size) return Error(400, "bad parameter", "size");
    search.Limit = *size;
    search.Offset = (*page - 1) * *size;
    return std::nullopt;
  }

  TConsoleResponse Keys(const TConsoleRequest& request) {
    TIssueSearch search;
    if (auto refusal = ReadSearch(request, search, true)) return *refusal;
    TIssueSearchResult result;
    if (DoorlockRecordManager == nullptr || !DoorlockRecordManager->SearchIssueRecords(search, result))
      return Error(503, "the record store cannot be searched (see the log)");
    json rows = json::array();
    for (const TIssueRecordRow& r : result.Rows)
      rows.push_back({{"time", r.OpratingTime.substr(0, 19)}, {"room", r.RoomNo}, {"card", r.CardNo},
                      {"guest", r.GuestName}, {"register", r.RegisterId}, {"check_in", r.CheckInTime.substr(0, 19)},
                      {"check_out", r.CheckOutTime.substr(0, 19)}, {"copy", r.IsCopy}, {"type", r.CardType}});
    json hours = json::array();
    for (const auto& [hour, count] : result.Hours) hours.push_back({{"hour", hour}, {"count", count}});
    return Json(200, {{"total", result.Total},
                      {"page", search.Offset / search.Limit + 1},
                      {"size", search.Limit},
                      {"from", search.From.substr(0, 19)},
                      {"to", search.To.substr(0, 19)},
                      {"rows", std::move(rows)},
                      {"hours", std::move(hours)}});
  }

  TConsoleResponse KeysCsv(const TConsoleRequest& request) {
    TIssueSearch search;
    if (auto refusal = ReadSearch(request, search, false)) return *refusal;
    TIssueSearchResult result;
    if (DoorlockRecordManager == nullptr || !DoorlockRecordManager->SearchIssueRecords(search, result))
      return Error(503, "the record store cannot be searched (see the log)");
    const auto field = [](const std::string& text) {
      std::string quoted = "\"";
      // A guest name or registration id from the PMS that reads as a formula
      // must reach the spreadsheet as text, not be run by it: at its start or
      // at the start of any line in it.
      for (std::size_t at = 0; at < text.size(); ++at) {
        if (at == 0 || text[at - 1] == '\n' || text[at - 1] == '\r')
          if (StartsLikeFormula(std::string_view(text).substr(at))) quoted += '\'';
        if (text[at] == '"') quoted += '"';
        quoted += text[at];
      }
      return quoted + "\"";
    };
    const bool chinese = request.Params.contains("lang") && request.Params.at("lang") == "zh";
    TConsoleResponse response;
    response.ContentType = "text/csv; charset=utf-8";
    // The byte order mark lets spreadsheet programs read the Chinese names as UTF-8.
    response.Body = "\xEF\xBB\xBF";
    response.Body += chinese ? "时间,房号,卡号,客人,登记号,入住,离店,复制,卡类型\r\n"
                             : "Time,Room,Card No.,Guest,Registration,Check-in,Check-out,Duplicate,Card type\r\n";
    for (const TIssueRecordRow& r : result.Rows)
      response.Body += field(r.OpratingTime.substr(0, 19)) + "," + field(r.RoomNo) + "," + field(r.CardNo) + "," +
                       field(r.GuestName) + "," + field(r.RegisterId) + "," + field(r.CheckInTime.substr(0, 19)) +
                       "," + field(r.CheckOutTime.substr(0, 19)) + "," + (r.IsCopy ? "1" : "0") + "," +
                       std::to_string(r.CardType) + "\r\n";
    response.Headers.emplace_back("Content-Disposition", "attachment; filename=\"keys.csv\"");
    return response;
  }

  // The encoder a card request names ({"encoder": n}, 1 when absent); 0 when it names none there is.
  static int EncoderOf(const json& body) {
    const auto field = body.find("encoder");
    if (field == body.end()) return 1;
    if (!field->is_number_integer()) return 0;
    const long long number = field->get<long long>();
    return number >= 1 && number <= EncoderCount() ? static_cast<int>(number) : 0;
  }

  TConsoleResponse ReadCard(const TAuth& auth, const json& body) {
    const int encoder = EncoderOf(body);
    if (encoder == 0) return Error(400, "bad parameter", "encoder");
    TBaseDoorlock* device = DoorlockForEncoder(encoder);
    if (device == nullptr) return Error(503, "no door lock installed");
    const std::string who = "浏览器控制台用户 " + auth.Name;
    auto claim = ClaimEncoder(encoder, TClaimPriority::Operator, who, {}, kClaimWait);
    if (!claim) return Error(503, "busy", EncoderClaimHolder(encoder));
    int64_t cardNo = 0;
    const bool read = device->ReadCard(cardNo);
    claim->Release();
    const std::string where = "（编码器 " + std::to_string(encoder) + "）";
    if (!read) {
      WriteLine("浏览器控制台：用户 " + auth.Name + " 读卡" + where + "：未读到卡");
      return Error(502, "no card read (see the log)");
    }
    WriteLine("浏览器控制台：用户 " + auth.Name + " 读卡" + where + "：卡号 " + std::to_string(cardNo));
    json answer = {{"card", cardNo}, {"encoder", encoder}};
    // By the card's serial: card numbers repeat.
    const TKeyLookup lookup = LookUpKey(LastCardResult().Serial);
    answer["lookup"] = KeyLookupText(lookup.Reason);
    if (lookup.Key)
      answer["record"] = {{"room", lookup.Key->RoomNo},
                          {"valid_from", FormatStamp(lookup.Key->CheckInTime)},
                          {"valid_until", FormatStamp(lookup.Key->CheckOutTime)},
                          {"confirmed", lookup.Key->Confirmed}};
    return Json(200, answer);
  }

  TConsoleResponse WriteCard(const TAuth& auth, const json& body) {
    if (auth.Role != TConsoleRole::Admin) return Error(403, "admin only");
    const int encoder = EncoderOf(body);
    if (encoder == 0) return Error(400, "bad parameter", "encoder");
    const auto text = [&](const char* key, const std::string& fallback) -> std::optional<std::string> {
      const auto it = body.find(key);
      if (it == body.end()) return fallback;
      if (!it->is_string() || it->get<std::string>().size() > kMaxFieldBytes) return std::nullopt;
      return it->get<std::string>();
    };
    const auto building = text("building", "00"), floor = text("floor", "01"), room = text("room", "01");
    const auto in = text("check_in", FormatStamp(Now() - 1.0 / 24)), out = text("check_out", FormatStamp(Now() + 2.0));
    const auto copy = body.find("copy");
    for (const auto& [value, key] : {std::pair{&building, "building"}, {&floor, "floor"}, {&room, "room"},
                                     {&in, "check_in"}, {&out, "check_out"}})
      if (!*value) return Error(400, "bad parameter", key);
    if (copy != body.end() && !copy->is_boolean()) return Error(400, "bad parameter", "copy");
    const TDateTime checkIn = ParseRequestDateTime(*in), checkOut = ParseRequestDateTime(*out);
    if (checkIn == 0) return Error(400, "bad parameter", "check_in");
    if (checkOut == 0) return Error(400, "bad parameter", "check_out");
    // The card holds each of these as one byte of two decimal digits: "999"
    // or "1A" would open another room than the one asked for.
    for (const auto& [value, key] : {std::pair{&building, "building"}, {&floor, "floor"}, {&room, "room"}})
      if ((*value)->empty() || (*value)->size() > 2 ||
          (*value)->find_first_not_of("0123456789") != std::string::npos)
        return Error(400, "bad parameter", key);
    // Two-digit years on the card: 2100 would be written as 2000.
    if (checkOut <= checkIn || DecodeDateTime(checkOut).Year > 2099 || DecodeDateTime(checkIn).Year < 2000)
      return Error(400, "bad parameter", "check_out");
    if (DoorlockForEncoder(encoder) == nullptr) return Error(503, "no door lock installed");
    TIssueCard card;
    card.RoomBuildingCode = *building;
    card.RoomFloorCode = *floor;
    card.RoomNo = *room;
    card.GuestName = kTestGuest;
    card.CheckIn = checkIn;
    card.CheckOut = checkOut;
    card.IsCopy = copy != body.end() && copy->get<bool>();
    card.Encoder = encoder;
    const std::string who = "浏览器控制台用户 " + auth.Name;
    // Held for the write and its record-store steps; never behind another write,
    // which would leave its card on the encoder for this one to overwrite.
    auto claim = ClaimEncoderToWrite(encoder, TClaimPriority::Operator, who, {}, kClaimWait);
    if (!claim) return Error(503, "busy", EncoderClaimHolder(encoder));
    const std::string where = "（编码器 " + std::to_string(encoder) + "，房号 " + *building + *floor + *room + "）";
    WriteLine("浏览器控制台：用户 " + auth.Name + " 测试写卡" + where);
    int64_t cardNo = 0;
    const bool written = IssueGuestCard(card, cardNo);
    claim->Release();
    WriteLine("浏览器控制台：用户 " + auth.Name + " 测试写卡" + where +
              (written ? "：卡号 " + std::to_string(cardNo) : std::string("：未写成")));
    if (!written) return Error(502, "card not written (see the log)");
    return Json(200, {{"card", cardNo}, {"encoder", encoder}});
  }

  TConsoleResponse Handle(const TConsoleRequest& request) {
    if (request.Path == "login") return Login(request);
    const std::optional<TAuth> auth = Authenticate(request, true);
    if (!auth) return Error(401, "no session");
    const bool get = request.Method == "GET", post = request.Method == "POST";
    // Every request that changes something carries the session's token.
    if (post && !SameText(request.Token, auth->Token)) return Error(403, "bad token");
    if (request.Path == "session") {
      if (!get) return Error(405, "method not allowed");
      return Json(200, {{"name", auth->Name}, {"role", RoleName(auth->Role)}, {"token", auth->Token}});
    }
    if (request.Path == "status") {
      if (!get) return Error(405, "method not allowed");
      return Json(200, StatusJson());
    }
    if (request.Path == "keys" || request.Path == "keys.csv") {
      if (!get) return Error(405, "method not allowed");
      return request.Path == "keys" ? Keys(request) : KeysCsv(request);
    }
    if (request.Path == "logout" || request.Path == "read-card" || request.Path == "write-card") {
      if (!post) return Error(405, "method not allowed");
      if (request.Path == "logout") return Logout(*auth);
      const json body = request.Body.empty() ? json::object() : json::parse(request.Body, nullptr, false);
      if (body.is_discarded() || !body.is_object()) return Error(400, "the body is not a JSON object");
      try {
        return request.Path == "read-card" ? ReadCard(*auth, body) : WriteCard(*auth, body);
      } catch (const std::exception& e) {
        return Error(500, e.what());
      }
    }
    return Error(404, "not found");
  }

  // ---- activity ----

  void Add(const std::string& text) {
    auto line = std::make_shared<TLine>(TLine{std::chrono::system_clock::now(), ActivityText(text, kMaxLineBytes)});
    std::lock_guard lock(feedMutex);
    backlog.push_back(line);
    if (backlog.size() > kBacklogLines) backlog.pop_front();
    for (const auto& w : watchers) {
      if (w->Queue.size() >= kWatcherQueueLines) {
        ++w->Missed;
        continue;
      }
      // The lines it missed are told before the next one it gets.
      if (w->Missed > 0) {
        w->Queue.push_back(std::make_shared<TLine>(TLine{{}, "\x01" + std::to_string(w->Missed)}));
        w->Missed = 0;
      }
      w->Queue.push_back(line);
      w->Wake.notify_one();
    }
  }

  void StatusDirty() {
    std::lock_guard lock(feedMutex);
    ++statusGeneration;
    for (const auto& w : watchers) w->Wake.notify_one();
  }
};

namespace {

std::string Event(const char* name, const json& data) {
  return std::string("event: ") + name + "\ndata: " + Dump(data) + "\n\n";
}

std::string LineEvent(const TLine& line) {
  // A missed mark: "\x01" and the count (activity lines never hold \x01: ActivityText keeps one line).
  if (!line.Text.empty() && line.Text[0] == '\x01')
    return Event("missed", {{"count", std::stoull(line.Text.substr(1))}});
  return Event("line", {{"time", StampText(line.When)}, {"text", line.Text}});
}

}  // namespace

std::string TConsoleService::Impl::StatusEvent(std::uint64_t generation) {
  std::lock_guard lock(statusMutex);
  if (statusMade < generation) {
    statusEvent = Event("status", StatusJson());
    statusMade = generation;
  }
  return statusEvent;
}

namespace {

class TWatch final : public TConsoleWatch {
 public:
  TWatch(std::shared_ptr<TConsoleService::Impl> impl, std::shared_ptr<TWatchState> state)
      : impl_(std::move(impl)), state_(std::move(state)) {}
  ~TWatch() override {
    std::lock_guard lock(impl_->feedMutex);
    std::erase(impl_->watchers, state_);
  }

  bool Next(std::string& chunk, std::chrono::milliseconds wait) override {
    chunk.clear();
    bool status = false;
    std::uint64_t generation = 0;
    const Clock::time_point deadline = Clock::now() + wait;
    while (true) {
      // Guest data stops at once for a user removed or given a new password, not at the stream's end.
      if (Clock::now() - state_->Checked >= kStreamRecheck) {
        if (!impl_->StreamAlive(*state_)) return false;
        state_->Checked = Clock::now();
      }
      std::unique_lock lock(impl_->feedMutex);
      if (impl_->stopping || state_->Ended) return false;
      const bool statusWanted = state_->StatusSeen != impl_->statusGeneration;
      const Clock::time_point statusAt = state_->LastStatus + TConsoleService::kStatusInterval;
      if (statusWanted && Clock::now() >= statusAt) {
        status = true;
        generation = impl_->statusGeneration;
        state_->StatusSeen = generation;
        state_->LastStatus = Clock::now();
      }
      std::size_t taken = 0;
      while (!state_->Queue.empty() && taken < kLinesPerChunk) {
        chunk += LineEvent(*state_->Queue.front());
        state_->Queue.pop_front();
        ++taken;
      }
      if (state_->Queue.empty() && state_->Missed > 0) {
        chunk += LineEvent(TLine{{}, "\x01" + std::to_string(state_->Missed)});
        state_->Missed = 0;
      }
      if (status || !chunk.empty()) break;
      if (Clock::now() >= deadline) break;
      Clock::time_point until = std::min(deadline, state_->Checked + kStreamRecheck);
      if (statusWanted) until = std::min(until, statusAt);
      state_->Wake.wait_until(lock, until);
    }
    // The status before the lines that follow it: a view shows the encoders as they are now.
    if (status) chunk = impl_->StatusEvent(generation) + chunk;
    if (chunk.empty()) chunk = ": keep-alive\n\n";
    return true;
  }

 private:
  std::shared_ptr<TConsoleService::Impl> impl_;
  std::shared_ptr<TWatchState> state_;
};

}  // namespace

TConsoleService::TConsoleService(std::string programFolder, TConsoleLimits limits)
    : impl_(std::make_shared<Impl>(std::move(programFolder), limits)) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
}

TConsoleService::~TConsoleService() { Stop(); }

void TConsoleService::Start() {
  if (impl_->started) return;
  impl_->started = true;
  // The tap there is (the control socket) still gets every line, from here.
  impl_->previous = ActivityTap.load();
  ActivityTap.store(this);
}

void TConsoleService::Stop() {
  if (!impl_->started) return;
  impl_->started = false;
  TActivityTap* self = this;
  ActivityTap.compare_exchange_strong(self, impl_->previous.load());
  std::lock_guard lock(impl_->feedMutex);
  impl_->stopping = true;
  for (const auto& w : impl_->watchers) w->Wake.notify_all();
}

TConsoleResponse TConsoleService::Handle(const TConsoleRequest& request) {
  return impl_->Handle(request);
}

std::shared_ptr<TConsoleWatch> TConsoleService::OpenWatch(const TConsoleRequest& request,
                                                          TConsoleResponse& response) {
  const std::optional<TAuth> auth = impl_->Authenticate(request, true);
  if (!auth) {
    response = Error(401, "no session");
    return nullptr;
  }
  auto state = std::make_shared<TWatchState>();
  state->SessionId = auth->Id;
  state->User = auth->Name;
  state->Hash = auth->Hash;
  state->Checked = Clock::now();
  {
    std::lock_guard lock(impl_->feedMutex);
    if (impl_->stopping) {
      response = Error(503, "the service is stopping");
      return nullptr;
    }
    if (impl_->watchers.size() >= impl_->limits.MaxWatchers) {
      response = Error(503, "too many consoles watching");
      return nullptr;
    }
    // Streams already ended do not count: they are going.
    std::size_t ofSession = 0, ofUser = 0;
    for (const auto& w : impl_->watchers) {
      if (w->Ended) continue;
      ofSession += w->SessionId == auth->Id;
      ofUser += w->User == auth->Name;
    }
    if (ofSession >= impl_->limits.MaxWatchersPerSession) {
      response = Error(429, "too many event streams", "at most " + std::to_string(impl_->limits.MaxWatchersPerSession) +
                                                          " open at once in one session: close one first");
      return nullptr;
    }
    if (ofUser >= impl_->limits.MaxWatchersPerUser) {
      response = Error(429, "too many event streams", "at most " + std::to_string(impl_->limits.MaxWatchersPerUser) +
                                                          " open at once for user " + auth->Name + ": close one first");
      return nullptr;
    }
    // The recent lines first, then the lines as they come.
    state->Queue.assign(impl_->backlog.begin(), impl_->backlog.end());
    impl_->watchers.push_back(state);
  }
  response = TConsoleResponse{};
  response.ContentType = "text/event-stream";
  return std::make_shared<TWatch>(impl_, std::move(state));
}

void TConsoleService::Activity(const std::string& text) {
  impl_->Add(text);
  if (TActivityTap* previous = impl_->previous.load()) previous->Activity(text);
}

void TConsoleService::StatusChanged() {
  impl_->StatusDirty();
  if (TActivityTap* previous = impl_->previous.load()) previous->StatusChanged();
}
