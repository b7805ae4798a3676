#include "PgRecordStoreUnit.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "GlobalUnit.h"
#include "RecordTextUnit.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kMask = "***";

// Unquoted names, so that PostgreSQL folds them as it folds the staff's own
// queries: "select RoomNo from T_Room" reads the same here as in Client.db.
constexpr const char* kSchema = R"(begin;
create table T_Room (
  RoomNo text,
  LastCheckInTime timestamp
);
create index T_Room_RoomNo on T_Room (RoomNo);
create table T_IssueCardRecord (
  RegisterId text,
  CardNo text,
  RoomNo text,
  CardType integer,
  LastCheckInTime timestamp,
  CheckInTime timestamp,
  CheckOutTime timestamp,
  IsCopy boolean,
  GuestName text,
  OpratingTime timestamp
);
comment on column T_Room.RoomNo is 'building code, floor code and room number run together';
comment on column T_Room.LastCheckInTime is 'check-in on the first card of the stay, local time';
comment on column T_IssueCardRecord.CardNo is '0 when the card was not written';
comment on column T_IssueCardRecord.LastCheckInTime is 'check-in written on the card, local time';
commit;)";

// The lock space of the room locks (the first key of pg_advisory_xact_lock),
// so that they meet no other program's advisory locks on the same server.
constexpr const char* kRoomLockSpace = "71430";

// A transaction-scoped lock on the room's key: held only until the commit or
// rollback, and only against desks changing the same room; a writer elsewhere
// in T_Room (a staff's open edit) holds no card.
constexpr const char* kLockRoom = "select pg_advisory_xact_lock($1::integer, hashtext($2))";

struct TSpan {
  size_t begin, end;
};

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool IsWordChar(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsSecretKey(std::string_view key) { return key == "password" || key == "sslpassword"; }

size_t UriPrefix(std::string_view s) {
  return StartsWith(s, "postgresql://") ? 13 : StartsWith(s, "postgres://") ? 11 : 0;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// As libpq decodes a URI's parts (only called on strings it read).
std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// libpq's reason why it cannot read a string quotes pieces of the string, which
// may be pieces of a password: only its own syntax characters are kept.
std::string WithoutQuotedPieces(std::string_view reason) {
  std::string out;
  size_t pos = 0;
  while (pos < reason.size()) {
    const size_t open = reason.find('"', pos);
    if (open == std::string_view::npos) break;
    const size_t close = reason.find('"', open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view piece = reason.substr(open + 1, close - open - 1);
    out.append(reason.substr(pos, open - pos));
    const bool syntax = piece == "=" || piece == "]" || piece == ":" || piece == "/";
    out += syntax ? "\"" + std::string(piece) + "\"" : std::string("\"...\"");
    pos = close + 1;
  }
  out.append(reason.substr(pos));
  // The position of a character in the string tells its length.
  for (size_t at = out.find(" at position "); at != std::string::npos; at = out.find(" at position ")) {
    size_t end = at + 13;
    while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
    out.erase(at, end - at);
  }
  return out;
}

// How libpq reads a connection string: whether it can, why not, and where the
// passwords stand in it.
struct TReading {
  std::string unreadable;  // the reason; empty when libpq reads the string
  std::vector<TSpan> spans;
};

TReading ReadConnectionString(std::string_view s) {
  TReading reading;
  const size_t prefix = UriPrefix(s);
  // What libpq takes for a database name alone.
  if (prefix == 0 && s.find('=') == std::string_view::npos) return reading;
  {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(std::string(s).c_str(), &error);
    if (options == nullptr) {
      std::string reason = error != nullptr ? error : "out of memory";
      PQfreemem(error);
      while (!reason.empty() && IsSpace(reason.back())) reason.pop_back();
      reading.unreadable = "the connection string cannot be read: " + WithoutQuotedPieces(reason);
      return reading;
    }
    PQconninfoFree(options);
  }
  if (prefix != 0) {
    // libpq takes user information up to the first '@' before any '/'. Another
    // '@' after it, or an '@' after a '/', means a password that holds '@' or
    // '/' unencoded: libpq would take part of it for the host or the database.
    const size_t stop = s.find_first_of("@/", prefix);
    const size_t at = stop != std::string_view::npos && s[stop] == '@' ? stop : std::string_view::npos;
    const size_t rest = at == std::string_view::npos ? prefix : at + 1;
    const size_t query = s.find('?', rest);
    if (s.substr(rest, query == std::string_view::npos ? std::string_view::npos : query - rest).find('@') !=
        std::string_view::npos) {
      reading.unreadable =
          "the connection string cannot be read as meant: an '@' or '/' of the URI's password is not "
          "percent-encoded (write them as %40 and %2F)";
      return reading;
    }
    if (at != std::string_view::npos) {
      const size_t colon = s.find(':', prefix);
      if (colon < at && colon + 1 < at) reading.spans.push_back({colon + 1, at});
    }
    for (size_t pos = query; pos != std::string_view::npos && pos < s.size();) {
      const size_t start = pos + 1;
      const size_t end = std::min(s.find('&', start), s.size());
      const std::string_view param = s.substr(start, end - start);
      const size_t equals = param.find('=');
      // libpq decodes the key as it decodes the value.
      if (equals != std::string_view::npos && IsSecretKey(PercentDecoded(param.substr(0, equals))) &&
          start + equals + 1 < end)
        reading.spans.push_back({start + equals + 1, end});
      pos = end < s.size() ? end : std::string_view::npos;
    }
    return reading;
  }
  size_t pos = 0;
  while (true) {
    while (pos < s.size() && IsSpace(s[pos])) ++pos;
    if (pos >= s.size()) break;
    const size_t keyStart = pos;
    while (pos < s.size() && s[pos] != '=' && !IsSpace(s[pos])) ++pos;
    const std::string_view key = s.substr(keyStart, pos - keyStart);
    while (pos < s.size() && IsSpace(s[pos])) ++pos;
    ++pos;  // the '=' (libpq read the string)
    while (pos < s.size() && IsSpace(s[pos])) ++pos;
    const size_t valueStart = pos;
    if (pos < s.size() && s[pos] == '\'') {
      for (++pos; pos < s.size() && s[pos] != '\''; ++pos)
        if (s[pos] == '\\' && pos + 1 < s.size()) ++pos;
      if (pos < s.size()) ++pos;
    } else {
      for (; pos < s.size() && !IsSpace(s[pos]); ++pos)
        if (s[pos] == '\\' && pos + 1 < s.size()) ++pos;
    }
    if (IsSecretKey(key) && pos > valueStart) reading.spans.push_back({valueStart, pos});
  }
  return reading;
}

std::string Unquote(std::string_view value) {
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

// Replaces `what` where it stands whole: not where it is a piece of a longer
// word ("x" in "expired").
std::string ReplaceWhole(std::string text, const std::string& what, const std::string& with) {
  if (what.empty()) return text;
  for (size_t pos = text.find(what); pos != std::string::npos;) {
    const size_t end = pos + what.size();
    const bool whole = (pos == 0 || !IsWordChar(text[pos - 1]) || !IsWordChar(what.front())) &&
                       (end == text.size() || !IsWordChar(text[end]) || !IsWordChar(what.back()));
    if (whole) {
      text.replace(pos, what.size(), with);
      pos = text.find(what, pos + with.size());
    } else {
      pos = text.find(what, pos + 1);
    }
  }
  return text;
}

// libpq's messages span lines ("...failed: Connection refused\n\tIs the server
// running..."); a log entry is one line.
std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  std::string out;
  for (char c : text)
    if (c != ' ' || out.empty() || out.back() != ' ') out += c;
  return out;
}

struct TResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using TResult = std::unique_ptr<PGresult, TResultDeleter>;

// A server that ended the session (restart, pg_terminate_backend) or a
// connection that broke sends these before it goes.
bool ConnectionGone(const PGresult* result) {
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  return state != nullptr && (StartsWith(state, "08") || StartsWith(state, "57P"));
}

// A value the string itself sets for `key` (nothing for a database name alone).
std::optional<std::string> OwnValue(const std::string& conninfo, const char* key) {
  if (UriPrefix(conninfo) == 0 && conninfo.find('=') == std::string::npos) return std::nullopt;
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  PQfreemem(error);
  if (options == nullptr) return std::nullopt;
  std::optional<std::string> value;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o)
    if (std::strcmp(o->keyword, key) == 0 && o->val != nullptr) value = o->val;
  PQconninfoFree(options);
  return value;
}

std::string Seconds(std::chrono::milliseconds span) {
  const auto tenths = span.count() / 100;
  return std::to_string(tenths / 10) + (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "") + " s";
}

}  // namespace

// One connection attempt, run to libpq's own end on a thread of its own; the
// store takes its result when it is done, or leaves it behind.
struct TPgDial {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool abandoned = false;
  pg_conn* conn = nullptr;
  std::string error;

  static std::shared_ptr<TPgDial> Start(std::vector<std::pair<std::string, std::string>> params) {
    auto dial = std::make_shared<TPgDial>();
    std::thread([dial, params = std::move(params)] {
      std::vector<const char*> keys, values;
      for (const auto& [key, value] : params) {
        keys.push_back(key.c_str());
        values.push_back(value.c_str());
      }
      keys.push_back(nullptr);
      values.push_back(nullptr);
      pg_conn* made = PQconnectdbParams(keys.data(), values.data(), 1);
      std::string reason;
      if (made == nullptr) {
        reason = "out of memory";
      } else if (PQstatus(made) != CONNECTION_OK) {
        reason = PQerrorMessage(made);
        PQfinish(made);
        made = nullptr;
      }
      std::lock_guard lock(dial->mutex);
      if (dial->abandoned) {
        if (made != nullptr) PQfinish(made);
        return;
      }
      dial->conn = made;
      dial->error = std::move(reason);
      dial->done = true;
      dial->finished.notify_all();
    }).detach();
    return dial;
  }
  // True when done within `wait`.
  bool Wait(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex);
    return finished.wait_for(lock, wait, [this] { return done; });
  }
  void Abandon() {
    std::lock_guard lock(mutex);
    abandoned = true;
    if (conn != nullptr) PQfinish(conn);
    conn = nullptr;
  }
};

std::string MaskConnectionString(std::string_view conninfo) {
  const TReading reading = ReadConnectionString(conninfo);
  if (!reading.unreadable.empty()) return kUnreadableConnectionString;
  std::string out(conninfo);
  for (auto it = reading.spans.rbegin(); it != reading.spans.rend(); ++it)
    out.replace(it->begin, it->end - it->begin, kMask);
  return out;
}

// ---- TPgRecordStore ----

TPgRecordStore::TPgRecordStore(std::string conninfo, TPgLimits limits)
    : conninfo_(std::move(conninfo)), masked_(MaskConnectionString(conninfo_)), limits_(limits) {
  const TReading reading = ReadConnectionString(conninfo_);
  unreadable_ = reading.unreadable;
  for (const TSpan& span : reading.spans) {
    const std::string_view raw = std::string_view(conninfo_).substr(span.begin, span.end - span.begin);
    secrets_.emplace_back(raw);
    secrets_.push_back(Unquote(raw));
    secrets_.push_back(PercentDecoded(raw));
  }
  if (unreadable_.empty()) {
    for (const char* key : {"password", "sslpassword"})
      if (auto value = OwnValue(conninfo_, key); value && !value->empty()) secrets_.push_back(*value);
  }
  // Longest first, so that a password holding another is hidden whole.
  std::sort(secrets_.begin(), secrets_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

TPgRecordStore::~TPgRecordStore() {
  Disconnect();
  // An attempt still under way ends on its own and closes what it opened.
  if (dial_) dial_->Abandon();
}

std::string TPgRecordStore::Scrub(std::string text) const {
  for (const std::string& secret : secrets_) text = ReplaceWhole(std::move(text), secret, kMask);
  return OneLine(std::move(text));
}

void TPgRecordStore::Disconnect() {
  if (conn_ != nullptr) PQfinish(conn_);
  conn_ = nullptr;
}

std::chrono::milliseconds TPgRecordStore::ConnectBound() const {
  // libpq's own connect_timeout normally ends first, with its reason; ours
  // also ends a name that takes long to resolve.
  std::chrono::milliseconds bound = limits_.Connect;
  if (auto own = OwnValue(conninfo_, "connect_timeout"); own && std::atoi(own->c_str()) > 0)
    bound = std::chrono::seconds(std::max(2, std::atoi(own->c_str())));
  return bound + 1s;
}

void TPgRecordStore::Away(std::string& error, bool say) {
  backoff_ = backoff_.count() == 0 ? limits_.Backoff : std::min(backoff_ * 2, limits_.BackoffMost);
  awayUntil_ = Clock::now() + backoff_;
  if (say)
    error += " (no connection is tried for " + Seconds(backoff_) + "; until then every operation fails at once)";
}

bool TPgRecordStore::Connect(bool checkTables, std::string& error, bool& quiet) {
  Disconnect();
  quiet = false;
  if (!unreadable_.empty()) {
    // Nothing to try again: said once per back-off all the same.
    if (Clock::now() < awayUntil_) {
      quiet = true;
      return false;
    }
    error = unreadable_;
    Away(error, checkTables);
    return false;
  }
  if (!dial_) {
    if (Clock::now() < awayUntil_) {
      quiet = true;
      error = "the server is taken as away";
      return false;
    }
    const std::string timeout = std::to_string(limits_.Connect.count());
    // Entries before the expanded string yield to it, entries after it win: the
    // string may set a longer connect_timeout, but not an endless one, and its
    // own keep-alive settings.
    std::vector<std::pair<std::string, std::string>> params{{"fallback_application_name", "quarvel"},
                                                            {"keepalives", "1"},
                                                            {"keepalives_idle", "30"},
                                                            {"keepalives_interval", "10"},
                                                            {"keepalives_count", "3"},
                                                            {"tcp_user_timeout", "30000"}};
    const auto own = OwnValue(conninfo_, "connect_timeout");
    if (own && std::atoi(own->c_str()) > 0) {
      params.emplace_back("connect_timeout", timeout);
      params.emplace_back("dbname", conninfo_);
    } else {
      params.emplace_back("dbname", conninfo_);
      params.emplace_back("connect_timeout", timeout);
    }
    dial_ = TPgDial::Start(std::move(params));
    dialReported_ = false;
    // After a failure the attempt runs behind the operations, which go on at once.
    if (!dial_->Wait(backoff_.count() == 0 ? ConnectBound() : 0ms)) {
      if (backoff_.count() != 0) {
        quiet = true;
        error = "connecting in the background";
        return false;
      }
      error = "no connection within " + Seconds(ConnectBound());
      dialReported_ = true;
      Away(error, checkTables);
      return false;
    }
  } else if (!dial_->Wait(0ms)) {
    quiet = true;
    error = "connecting in the background";
    return false;
  }
  const std::shared_ptr<TPgDial> dial = std::move(dial_);
  {
    std::lock_guard lock(dial->mutex);
    conn_ = dial->conn;
    dial->conn = nullptr;
    error = dial->error;
  }
  if (conn_ == nullptr) {
    if (dialReported_) {
      quiet = true;
      return false;
    }
    Away(error, checkTables);
    return false;
  }
  if (!Prepare(checkTables, error)) {
    Disconnect();
    Away(error, checkTables);
    return false;
  }
  backoff_ = 0ms;
  awayUntil_ = {};
  return true;
}

bool TPgRecordStore::Prepare(bool checkTables, std::string& error) {
  // Notices are not for stderr; a server's farewell to an idle session comes as one.
  farewell_ = false;
  farewellText_.clear();
  PQsetNoticeReceiver(
      conn_,
      [](void* self, const PGresult* notice) {
        const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
        if (severity != nullptr && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0)) {
          auto* store = static_cast<TPgRecordStore*>(self);
          store->farewell_ = true;
          store->farewellText_ = PQresultErrorMessage(notice);
        }
      },
      this);
  // The operation's wait starts once connected: connecting has its own bound.
  deadline_ = Clock::now() + limits_.Answer;
  // UTF-8 as every text inside the program; ISO dates whatever the server's
  // DateStyle; the server's own bounds on every statement, every lock wait and
  // every transaction left idle by this session.
  const std::string settings =
      "set client_encoding to 'UTF8'; set datestyle to 'ISO, YMD'; set statement_timeout to " +
      std::to_string(limits_.Statement.count()) + "; set lock_timeout to " + std::to_string(limits_.Lock.count()) +
      "; set idle_in_transaction_session_timeout to " + std::to_string(limits_.IdleInTransaction.count());
  std::vector<std::optional<std::string>> found;
  if (!Exec(settings.c_str(), {}, error) ||
      (checkTables &&
       !Exec("select to_regclass('t_room') is not null and to_regclass('t_issuecardrecord') is not null", {}, error,
             &found)))
    return false;
  if (checkTables && (found.empty() || found[0] != "t")) {
    error = "the tables T_Room and T_IssueCardRecord are not there (quarvel --init-db creates them)";
    return false;
  }
  return true;
}

bool TPgRecordStore::Exec(const char* sql, const std::vector<std::string>& params, std::string& error,
                          std::vector<std::optional<std::string>>* rows, long* changed) {
  if (conn_ == nullptr) {
    error = "no connection";
    return false;
  }
  int sent = 0;
  if (params.empty()) {
    sent = PQsendQuery(conn_, sql);
  } else {
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    sent = PQsendQueryParams(conn_, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
  }
  const auto lose = [&](std::string reason) {
    error = std::move(reason);
    lost_ = true;
    Disconnect();
    return false;
  };
  if (sent == 0) return lose(PQerrorMessage(conn_));

  TResult failed, last;
  while (true) {
    while (PQisBusy(conn_) != 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) {
        // No error comes back over a cut network or a path that went silent:
        // the connection is lost (the server rolls back what it had).
        return lose("no answer from the server within " + std::to_string(limits_.Answer.count()) + " ms");
      }
      pollfd pfd{PQsocket(conn_), POLLIN, 0};
      const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) return lose(std::string("poll: ") + std::strerror(errno));
      if (ready > 0 && PQconsumeInput(conn_) == 0) return lose(PQerrorMessage(conn_));
    }
    PGresult* result = PQgetResult(conn_);
    if (result == nullptr) break;
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
      last.reset(result);
    } else if (!failed) {
      failed.reset(result);
    } else {
      PQclear(result);
    }
  }
  if (failed) {
    error = PQresultErrorMessage(failed.get());
    if (ConnectionGone(failed.get()) || PQstatus(conn_) == CONNECTION_BAD) {
      lost_ = true;
      Disconnect();
    }
    return false;
  }
  if (PQstatus(conn_) == CONNECTION_BAD) return lose(PQerrorMessage(conn_));
  if (last && rows != nullptr) {
    rows->clear();
    for (int row = 0; row < PQntuples(last.get()); ++row)
      rows->push_back(PQgetisnull(last.get(), row, 0) ? std::nullopt
                                                      : std::optional<std::string>(PQgetvalue(last.get(), row, 0)));
  }
  if (last && changed != nullptr) *changed = std::atol(PQcmdTuples(last.get()));
  return true;
}

bool TPgRecordStore::EndedByServer() {
  // A server that ends an idle session (restart, pg_terminate_backend) says so
  // and closes the socket: both wait to be read before anything is sent.
  for (int round = 0; round < 4; ++round) {
    pollfd pfd{PQsocket(conn_), POLLIN, 0};
    if (pfd.fd < 0) return true;
    if (poll(&pfd, 1, 0) <= 0) return false;
    if (PQconsumeInput(conn_) == 0) return true;
    PQisBusy(conn_);  // reads what came, so that it is not taken for the next statement's answer
    // The farewell ("terminating connection due to administrator command") may
    // come a moment before the socket closes.
    if (PQstatus(conn_) == CONNECTION_BAD || farewell_) return true;
  }
  return false;
}

std::string TPgRecordStore::EndReason() const {
  // The server's farewell first: the connection's error text may still be an
  // earlier statement's.
  std::string reason = farewellText_;
  if (OneLine(reason).empty() && conn_ != nullptr) reason = PQerrorMessage(conn_);
  if (OneLine(reason).empty()) reason = "the server closed the connection";
  return reason;
}

bool TPgRecordStore::BeginRoomChange(const std::string& RoomNo, std::string& error) {
  return Exec("begin", {}, error) && Exec(kLockRoom, {kRoomLockSpace, RoomNo}, error);
}

bool TPgRecordStore::Commit(std::string& error) {
  commitSent_ = true;
  return Exec("commit", {}, error);
}

bool TPgRecordStore::InsertRoom(const std::string& RoomNo, TDateTime LastCheckInTime, std::string& error) {
  return Exec("insert into T_Room(RoomNo, LastCheckInTime) values($1, $2)", {RoomNo, FormatRecordDateTime(LastCheckInTime)},
              error);
}

void TPgRecordStore::EndFailedTransaction() {
  if (conn_ == nullptr || PQtransactionStatus(conn_) == PQTRANS_IDLE) return;
  std::string ignored;
  if (Clock::now() >= deadline_ || !Exec("rollback", {}, ignored)) Disconnect();
}

template <class Body>
void TPgRecordStore::Run(const char* operation, Body&& body) {
  try {
    std::lock_guard lock(mutex_);
    std::string error;
    // A session the server ended while idle is found before anything is sent,
    // and made anew. One that breaks under the operation's statements makes it
    // run once more on a new connection, unless its commit was already sent
    // (it may have landed).
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (conn_ != nullptr && EndedByServer()) {
        LogRecordStoreError(operation, Scrub("连接已断开, 重新连接: " + EndReason()));
        Disconnect();
      }
      const bool fresh = conn_ == nullptr;
      deadline_ = Clock::now() + limits_.Answer;
      commitSent_ = false;
      lost_ = false;
      bool quiet = false;
      if (fresh && !Connect(true, error, quiet)) {
        if (quiet) return;  // away: said once for the whole back-off
        break;
      }
      if (body(error)) return;
      EndFailedTransaction();
      if (fresh || !lost_ || commitSent_) break;
      LogRecordStoreError(operation, Scrub("连接已断开, 重新连接: " + error));
    }
    LogRecordStoreError(operation, Scrub(error));
  } catch (const std::exception& e) {
    LogRecordStoreError(operation, Scrub(e.what()));
  } catch (...) {
    LogRecordStoreError(operation, "unknown error");
  }
}

bool TPgRecordStore::Open() {
  try {
    std::lock_guard lock(mutex_);
    if (conn_ != nullptr) return true;
    deadline_ = Clock::now() + limits_.Answer;
    std::string error;
    bool quiet = false;
    if (Connect(true, error, quiet)) return true;
    if (!quiet) LogRecordStoreError("Open", masked_ + ": " + Scrub(error));
  } catch (const std::exception& e) {
    LogRecordStoreError("Open", Scrub(e.what()));
  }
  return false;
}

bool TPgRecordStore::Connected() {
  std::lock_guard lock(mutex_);
  return conn_ != nullptr;
}

TDateTime TPgRecordStore::GetLastCheckInTime(const std::string& RoomNo) {
  TDateTime result = 0;
  Run("GetLastCheckInTime", [&](std::string& error) {
    std::vector<std::optional<std::string>> rows;
    // In physical order "the first row" of a room with several is, as a rule, the one added first.
    if (!Exec("select LastCheckInTime from T_Room where RoomNo=$1 order by ctid limit 1", {RoomNo}, error, &rows))
      return false;
    if (rows.empty() || !rows[0]) return true;
    if (!ParseRecordDateTime(*rows[0], result)) {
      result = 0;
      error = "LastCheckInTime of room " + RoomNo + " is not a date-time: " + *rows[0];
      return false;
    }
    return true;
  });
  return result;
}

void TPgRecordStore::UpdateLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime) {
  Run("UpdateLastCheckInTime", [&](std::string& error) {
    long changed = 0;
    if (!BeginRoomChange(RoomNo, error) ||
        !Exec("update T_Room set LastCheckInTime=$1 where RoomNo=$2", {FormatRecordDateTime(LastCheckInTime), RoomNo},
              error, nullptr, &changed))
      return false;
    const bool add = changed == 0;
    if ((add && !InsertRoom(RoomNo, LastCheckInTime, error)) || !Commit(error)) return false;
    if (add) WriteLine("新建房间" + RoomNo);
    return true;
  });
}

void TPgRecordStore::AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime) {
  Run("AddRoom", [&](std::string& error) {
    if (!BeginRoomChange(RoomNo, error) || !InsertRoom(RoomNo, LastCheckInTime, error) || !Commit(error)) return false;
    WriteLine("新建房间" + RoomNo);
    return true;
  });
}

TDateTime TPgRecordStore::LastCheckInTimeOrAddRoom(const std::string& RoomNo, TDateTime fallback) {
  TDateTime result = fallback;
  Run("LastCheckInTimeOrAddRoom", [&](std::string& error) {
    result = fallback;
    std::vector<std::optional<std::string>> rows;
    if (!BeginRoomChange(RoomNo, error) ||
        !Exec("select LastCheckInTime from T_Room where RoomNo=$1 order by ctid limit 1", {RoomNo}, error, &rows))
      return false;
    TDateTime last = 0;
    if (!rows.empty() && rows[0] && !ParseRecordDateTime(*rows[0], last)) {
      error = "LastCheckInTime of room " + RoomNo + " is not a date-time: " + *rows[0];
      return false;
    }
    if (last != 0) {
      result = last;
      return Commit(error);
    }
    if (!InsertRoom(RoomNo, fallback, error) || !Commit(error)) return false;
    WriteLine("新建房间" + RoomNo);
    return true;
  });
  return result;
}

void TPgRecordStore::AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo,
                                        const std::string& RoomNo, int CardType, TDateTime LastCheckInTime,
                                        TDateTime CheckInTime, TDateTime CheckOutTime, bool IsCopy,
                                        const std::string& GuestName, TDateTime OpratingTime) {
  Run("AddIssueCardRecord", [&](std::string& error) {
    // In a transaction of its own, so that a connection lost before the commit
    // is known to have written nothing and the insert can be sent again.
    return Exec("begin", {}, error) &&
           Exec("insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, "
                "CheckOutTime, IsCopy, GuestName, OpratingTime)\n"
                " values($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
                {RegisterId, CardNo, RoomNo, std::to_string(CardType), FormatRecordDateTime(LastCheckInTime),
                 FormatRecordDateTime(CheckInTime), FormatRecordDateTime(CheckOutTime), IsCopy ? "true" : "false",
                 GuestName, FormatRecordDateTime(OpratingTime)},
                error) &&
           Commit(error);
  });
}

bool TPgRecordStore::FindLatestIssue(const std::string& CardNo, TIssueCardRow& found) {
  bool result = false;
  Run("FindLatestIssue", [&](std::string& error) {
    // The row's four values as four rows of one column, in order.
    std::vector<std::optional<std::string>> rows;
    if (!Exec("select v from (select RegisterId, RoomNo, GuestName, "
              "to_char(CheckOutTime, 'YYYY-MM-DD HH24:MI:SS.MS') as c from T_IssueCardRecord where CardNo=$1 "
              "order by OpratingTime desc, ctid desc limit 1) t, "
              "unnest(array[t.RegisterId, t.RoomNo, t.GuestName, t.c]) with ordinality as u(v, n) order by n",
              {CardNo}, error, &rows))
      return false;
    if (rows.size() != 4) return true;
    found.RegisterId = rows[0].value_or("");
    found.RoomNo = rows[1].value_or("");
    found.GuestName = rows[2].value_or("");
    if (!rows[3] || !ParseRecordDateTime(*rows[3], found.CheckOutTime)) found.CheckOutTime = 0;
    result = true;
    return true;
  });
  return result;
}

bool TPgRecordStore::FindIssues(const std::string& CardNo, std::vector<TIssueCardRow>& found) {
  bool result = false;
  Run("FindIssues", [&](std::string& error) {
    found.clear();
    // Each row's four values as four rows of one column, rows in order.
    std::vector<std::optional<std::string>> values;
    if (!Exec("select v from (select row_number() over (order by OpratingTime desc nulls last, ctid desc) as r, RegisterId, "
              "RoomNo, GuestName, to_char(CheckOutTime, 'YYYY-MM-DD HH24:MI:SS.MS') as c from T_IssueCardRecord "
              "where CardNo=$1) t, "
              "unnest(array[t.RegisterId, t.RoomNo, t.GuestName, t.c]) with ordinality as u(v, n) order by t.r, n",
              {CardNo}, error, &values))
      return false;
    for (size_t i = 0; i + 4 <= values.size(); i += 4) {
      TIssueCardRow row;
      row.RegisterId = values[i].value_or("");
      row.RoomNo = values[i + 1].value_or("");
      row.GuestName = values[i + 2].value_or("");
      if (!values[i + 3] || !ParseRecordDateTime(*values[i + 3], row.CheckOutTime)) row.CheckOutTime = 0;
      found.push_back(std::move(row));
    }
    result = true;
    return true;
  });
  return result;
}

namespace {
// A LIKE pattern that finds `part` anywhere, its own % _ and \ taken literally.
std::string ContainsPattern(const std::string& part) {
  std::string pattern = "%";
  for (const char c : part) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern + "%";
}
}  // namespace

bool TPgRecordStore::SearchIssueRecords(const TIssueSearch& search, TIssueSearchResult& result) {
  bool done = false;
  result = {};
  Run("SearchIssueRecords", [&](std::string& error) {
    const std::string where =
        " from T_IssueCardRecord where coalesce(RoomNo,'') like $1 and coalesce(GuestName,'') ilike $2 and "
        "coalesce(RegisterId,'') like $3 and OpratingTime >= $4::timestamp and OpratingTime < $5::timestamp";
    const std::vector<std::string> params = {ContainsPattern(search.Room), ContainsPattern(search.GuestName),
                                             ContainsPattern(search.RegisterId),
                                             search.From.empty() ? "-infinity" : search.From,
                                             search.To.empty() ? "infinity" : search.To};
    std::vector<std::optional<std::string>> values;
    if (!Exec(("select count(*)" + where).c_str(), params, error, &values)) return false;
    result.Total = !values.empty() && values[0] ? std::stoull(*values[0]) : 0;
    // Several values of a row as rows of one column, in order.
    values.clear();
    if (!Exec(("select v from (select to_char(date_trunc('hour', OpratingTime), 'YYYY-MM-DD HH24') as h, "
               "count(*)::text as c" + where + " group by h) t, unnest(array[t.h, t.c]) with ordinality as u(v, n) "
               "order by t.h, n").c_str(),
              params, error, &values))
      return false;
    for (std::size_t i = 0; i + 2 <= values.size(); i += 2)
      result.Hours.emplace_back(values[i].value_or(""), std::stoull(values[i + 1].value_or("0")));
    values.clear();
    std::vector<std::string> pageParams = params;
    pageParams.push_back(std::to_string(search.Limit));
    pageParams.push_back(std::to_string(search.Offset));
    const char* stamp = "'YYYY-MM-DD HH24:MI:SS.MS'";
    if (!Exec(("select v from (select row_number() over (order by OpratingTime desc, ctid desc) as r, RegisterId, "
               "CardNo, RoomNo, CardType::text as t, to_char(CheckInTime, " + std::string(stamp) +
               ") as i, to_char(CheckOutTime, " + stamp + ") as o, case when IsCopy then '1' else '0' end as k, "
               "GuestName, to_char(OpratingTime, " + stamp + ") as w" + where +
               " order by OpratingTime desc, ctid desc limit $6::bigint offset $7::bigint) t, "
               "unnest(array[t.RegisterId, t.CardNo, t.RoomNo, t.t, t.i, t.o, t.k, t.GuestName, t.w]) "
               "with ordinality as u(v, n) order by t.r, n").c_str(),
              pageParams, error, &values))
      return false;
    for (std::size_t i = 0; i + 9 <= values.size(); i += 9) {
      TIssueRecordRow r;
      r.RegisterId = values[i].value_or("");
      r.CardNo = values[i + 1].value_or("");
      r.RoomNo = values[i + 2].value_or("");
      r.CardType = values[i + 3] ? std::atoi(values[i + 3]->c_str()) : 0;
      r.CheckInTime = values[i + 4].value_or("");
      r.CheckOutTime = values[i + 5].value_or("");
      r.IsCopy = values[i + 6].value_or("0") == "1";
      r.GuestName = values[i + 7].value_or("");
      r.OpratingTime = values[i + 8].value_or("");
      result.Rows.push_back(std::move(r));
    }
    done = true;
    return true;
  });
  return done;
}

// ---- --init-db ----

int TPgRecordStore::CreateTables(std::string& message) {
  try {
    std::lock_guard lock(mutex_);
    std::string error;
    std::vector<std::optional<std::string>> found;
    bool quiet = false;
    if (!Connect(false, error, quiet) ||
        !Exec("select coalesce(to_regclass('t_room')::text, to_regclass('t_issuecardrecord')::text)", {}, error,
              &found)) {
      message = "cannot create the tables at " + masked_ + ": " + Scrub(error);
      return 2;
    }
    if (!found.empty() && found[0]) {
      message = "the table " + *found[0] + " already exists at " + masked_ + "; nothing was changed";
      return 1;
    }
    if (!Exec(kSchema, {}, error)) {
      EndFailedTransaction();
      message = "cannot create the tables at " + masked_ + ": " + Scrub(error);
      return 2;
    }
    message = "created the tables T_Room and T_IssueCardRecord at " + masked_;
    return 0;
  } catch (const std::exception& e) {
    message = "cannot create the tables at " + masked_ + ": " + Scrub(e.what());
    return 2;
  }
}

int CreatePgRecordTables(const std::string& conninfo, std::string& message, TPgLimits limits) {
  TPgRecordStore store(conninfo, limits);
  return store.CreateTables(message);
}
