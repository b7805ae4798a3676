#include "PgRecordStoreUnit.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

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

// Self-exclusive, and held only for one short transaction: one desk at a time
// changes T_Room, while reads (and the staff's selects) go on.
constexpr const char* kBeginRoomChange = "begin; lock table T_Room in share row exclusive mode";

struct TSpan {
  size_t begin, end;
};

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Where passwords stand in a connection string, read as libpq reads it.
std::vector<TSpan> PasswordSpans(std::string_view s) {
  std::vector<TSpan> spans;
  const size_t prefix = StartsWith(s, "postgresql://") ? 13 : StartsWith(s, "postgres://") ? 11 : 0;
  if (prefix != 0) {
    // libpq takes user information up to the first '@' before any '/'.
    const size_t at = s.find_first_of("@/", prefix);
    if (at != std::string_view::npos && s[at] == '@') {
      const size_t colon = s.find(':', prefix);
      if (colon < at) spans.push_back({colon + 1, at});
    }
    const size_t query = s.find('?', prefix);
    for (size_t pos = query; pos != std::string_view::npos && pos < s.size();) {
      const size_t start = pos + 1;
      const size_t end = std::min(s.find('&', start), s.size());
      const std::string_view param = s.substr(start, end - start);
      if (StartsWith(param, "password=")) spans.push_back({start + 9, end});
      pos = end < s.size() ? end : std::string_view::npos;
    }
    return spans;
  }
  size_t pos = 0;
  while (true) {
    while (pos < s.size() && IsSpace(s[pos])) ++pos;
    if (pos >= s.size()) break;
    const size_t keyStart = pos;
    while (pos < s.size() && s[pos] != '=' && !IsSpace(s[pos])) ++pos;
    const std::string_view key = s.substr(keyStart, pos - keyStart);
    while (pos < s.size() && IsSpace(s[pos])) ++pos;
    if (pos >= s.size() || s[pos] != '=') {
      // Not a string libpq reads: hide the rest, a broken-up password may be in it.
      spans.push_back({keyStart, s.size()});
      break;
    }
    ++pos;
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
    if (key == "password") spans.push_back({valueStart, pos});
  }
  return spans;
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

std::string ReplaceAll(std::string text, const std::string& what, const std::string& with) {
  if (what.empty()) return text;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size()))
    text.replace(pos, what.size(), with);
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

bool HasPositiveConnectTimeout(const std::string& conninfo) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  PQfreemem(error);
  if (options == nullptr) return false;
  bool set = false;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o)
    if (std::strcmp(o->keyword, "connect_timeout") == 0 && o->val != nullptr) set = std::atoi(o->val) > 0;
  PQconninfoFree(options);
  return set;
}

}  // namespace

std::string MaskConnectionString(std::string_view conninfo) {
  std::string out(conninfo);
  const auto spans = PasswordSpans(conninfo);
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) out.replace(it->begin, it->end - it->begin, kMask);
  return out;
}

// ---- TPgRecordStore ----

TPgRecordStore::TPgRecordStore(std::string conninfo, TPgLimits limits)
    : conninfo_(std::move(conninfo)), masked_(MaskConnectionString(conninfo_)), limits_(limits) {
  for (const TSpan& span : PasswordSpans(conninfo_)) {
    const std::string_view raw = std::string_view(conninfo_).substr(span.begin, span.end - span.begin);
    secrets_.emplace_back(raw);
    secrets_.push_back(Unquote(raw));
    // Whatever a broken string holds, word by word, as libpq would quote it.
    size_t pos = 0;
    while (pos < raw.size()) {
      const size_t end = std::min(raw.find_first_of(" \t\n\r", pos), raw.size());
      if (end > pos) secrets_.emplace_back(raw.substr(pos, end - pos));
      pos = end + 1;
    }
  }
  char* error = nullptr;
  if (PQconninfoOption* options = PQconninfoParse(conninfo_.c_str(), &error)) {
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o)
      if (std::strcmp(o->keyword, "password") == 0 && o->val != nullptr && *o->val != '\0') secrets_.emplace_back(o->val);
    PQconninfoFree(options);
  }
  PQfreemem(error);
  // Longest first, so that a password holding another is hidden whole.
  std::sort(secrets_.begin(), secrets_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

TPgRecordStore::~TPgRecordStore() { Disconnect(); }

std::string TPgRecordStore::Scrub(std::string text) const {
  for (const std::string& secret : secrets_) text = ReplaceAll(std::move(text), secret, kMask);
  return OneLine(std::move(text));
}

void TPgRecordStore::Disconnect() {
  if (conn_ != nullptr) PQfinish(conn_);
  conn_ = nullptr;
}

bool TPgRecordStore::Connect(bool checkTables, std::string& error) {
  Disconnect();
  const std::string timeout = std::to_string(limits_.Connect.count());
  // Entries before the expanded string yield to it, entries after it win: the
  // string may set a longer connect_timeout, but not an endless one.
  const bool ownTimeoutFirst = HasPositiveConnectTimeout(conninfo_);
  const char* keys[] = {"fallback_application_name", ownTimeoutFirst ? "connect_timeout" : "dbname",
                        ownTimeoutFirst ? "dbname" : "connect_timeout", nullptr};
  const char* values[] = {"quarvel", ownTimeoutFirst ? timeout.c_str() : conninfo_.c_str(),
                          ownTimeoutFirst ? conninfo_.c_str() : timeout.c_str(), nullptr};
  conn_ = PQconnectdbParams(keys, values, 1);
  if (conn_ == nullptr) {
    error = "out of memory";
    return false;
  }
  if (PQstatus(conn_) != CONNECTION_OK) {
    error = PQerrorMessage(conn_);
    Disconnect();
    return false;
  }
  // Notices are not for stderr; a server's farewell to an idle session comes as one.
  farewell_ = false;
  PQsetNoticeReceiver(
      conn_,
      [](void* self, const PGresult* notice) {
        const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
        if (severity != nullptr && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0))
          static_cast<TPgRecordStore*>(self)->farewell_ = true;
      },
      this);
  // The operation's wait starts once connected: connecting has its own bound.
  deadline_ = Clock::now() + limits_.Answer;
  // UTF-8 as every text inside the program; ISO dates whatever the server's
  // DateStyle; the server's own bound on every statement of this session.
  const std::string settings = "set client_encoding to 'UTF8'; set datestyle to 'ISO, YMD'; set statement_timeout to " +
                               std::to_string(limits_.Statement.count());
  std::vector<std::optional<std::string>> found;
  if (!Exec(settings.c_str(), {}, error) ||
      (checkTables &&
       !Exec("select to_regclass('t_room') is not null and to_regclass('t_issuecardrecord') is not null", {}, error,
             &found))) {
    Disconnect();
    return false;
  }
  if (checkTables && (found.empty() || found[0] != "t")) {
    error = "the tables T_Room and T_IssueCardRecord are not there (quarvel --init-db creates them)";
    Disconnect();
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
        // No error comes back over a cut network: give the connection up (the
        // server rolls back what it had) and let the next operation connect anew.
        error = "no answer from the server within " + std::to_string(limits_.Answer.count()) + " ms";
        Disconnect();
        return false;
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

bool TPgRecordStore::BeginRoomChange(std::string& error) { return Exec(kBeginRoomChange, {}, error); }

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
        LogRecordStoreError(operation, Scrub("连接已断开, 重新连接: " + std::string(PQerrorMessage(conn_))));
        Disconnect();
      }
      const bool fresh = conn_ == nullptr;
      deadline_ = Clock::now() + limits_.Answer;
      commitSent_ = false;
      lost_ = false;
      if (fresh && !Connect(true, error)) break;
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
    if (Connect(true, error)) return true;
    LogRecordStoreError("Open", masked_ + ": " + Scrub(error));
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
    if (!BeginRoomChange(error) ||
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
    if (!BeginRoomChange(error) || !InsertRoom(RoomNo, LastCheckInTime, error) || !Commit(error)) return false;
    WriteLine("新建房间" + RoomNo);
    return true;
  });
}

TDateTime TPgRecordStore::LastCheckInTimeOrAddRoom(const std::string& RoomNo, TDateTime fallback) {
  TDateTime result = fallback;
  Run("LastCheckInTimeOrAddRoom", [&](std::string& error) {
    result = fallback;
    std::vector<std::optional<std::string>> rows;
    if (!BeginRoomChange(error) ||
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

// ---- --init-db ----

int TPgRecordStore::CreateTables(std::string& message) {
  try {
    std::lock_guard lock(mutex_);
    std::string error;
    std::vector<std::optional<std::string>> found;
    if (!Connect(false, error) ||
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
