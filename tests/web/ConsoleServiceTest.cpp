// The console's service without a server: logins, sessions, tokens, the
// JSON endpoints' refusals, the issue-record search on a real Client.db, and
// the activity stream's backlog, bounded queue and missed count.
#include "ConsoleServiceUnit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "ConsoleUserUnit.h"
#include "DoorlockRecordManagerUnit.h"
#include "GlobalUnit.h"
#include "PasswordUnit.h"
#include "RecordTextUnit.h"
#include "SysOptionUnit.h"
#include "TempDir.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

TConsoleLimits FastLimits() {
  TConsoleLimits limits;
  limits.FailDelay = 1ms;
  return limits;
}

class ConsoleServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(SaveConsoleUsers(dir.Folder(),
                                 {{"alice", TConsoleRole::Admin, HashPassword("a-secret")},
                                  {"desk1", TConsoleRole::Desk, HashPassword("d-secret")}},
                                 error))
        << error;
  }

  TConsoleRequest Request(const std::string& method, const std::string& path, const std::string& cookie = {},
                          const std::string& token = {}) {
    TConsoleRequest r;
    r.Method = method;
    r.Path = path;
    r.Cookie = cookie;
    r.Token = token;
    r.Peer = "192.0.2.7";
    r.Host = "desk.example:8443";
    return r;
  }

  TConsoleResponse Login(const std::string& name, const std::string& password, const std::string& peer = "192.0.2.7") {
    TConsoleRequest r = Request("POST", "login");
    r.Params = {{"name", name}, {"password", password}};
    r.Peer = peer;
    return service.Handle(r);
  }

  static std::string Header(const TConsoleResponse& response, const std::string& name) {
    for (const auto& [key, value] : response.Headers)
      if (key == name) return value;
    return {};
  }

  // The cookie of a successful login, and the session's token.
  std::pair<std::string, std::string> Session(const std::string& name, const std::string& password) {
    const TConsoleResponse login = Login(name, password);
    EXPECT_EQ(Header(login, "Location"), "/console/");
    const std::string setCookie = Header(login, "Set-Cookie");
    const std::string cookie = setCookie.substr(0, setCookie.find(';'));
    const TConsoleResponse session = service.Handle(Request("GET", "session", cookie));
    EXPECT_EQ(session.Status, 200);
    return {cookie, json::parse(session.Body).value("token", "")};
  }

  TempDir dir;
  TConsoleService service{dir.Folder(), FastLimits()};
};

TEST_F(ConsoleServiceTest, LoginSetsAStrictSessionCookieAndRefusesWrongPasswords) {
  const TConsoleResponse good = Login("alice", "a-secret");
  EXPECT_EQ(good.Status, 303);
  const std::string cookie = Header(good, "Set-Cookie");
  for (const char* part : {"HttpOnly", "Secure", "SameSite=Strict", "Path=/console"})
    EXPECT_NE(cookie.find(part), std::string::npos) << cookie;

  const TConsoleResponse wrong = Login("desk1", "nope", "192.0.2.8");
  EXPECT_EQ(Header(wrong, "Location"), "/console/login.html?error=failed");
  EXPECT_TRUE(Header(wrong, "Set-Cookie").empty());
  // An unknown name fails like a wrong password.
  EXPECT_EQ(Header(Login("mallory", "x", "192.0.2.10"), "Location"), "/console/login.html?error=failed");

  TConsoleRequest foreign = Request("POST", "login");
  foreign.Params = {{"name", "alice"}, {"password", "a-secret"}};
  foreign.Origin = "https://evil.example";
  EXPECT_EQ(service.Handle(foreign).Status, 403);
  foreign.ForwardedHost = "desk.example:8443";
  EXPECT_EQ(service.Handle(foreign).Status, 403);
  // Behind a reverse proxy that names the browser's host.
  foreign.Origin = "https://desk.example:8443";
  foreign.Host = "127.0.0.1:8080";
  EXPECT_EQ(Header(service.Handle(foreign), "Location"), "/console/");
}

TEST_F(ConsoleServiceTest, EndpointsRefuseWithoutSessionWithStaleOrWrongTokenAndBadParameters) {
  const auto [cookie, token] = Session("desk1", "d-secret");
  struct TCase {
    const char* method;
    const char* path;
    std::string cookie, token;
    std::map<std::string, std::string> params;
    std::string body;
    int status;
    const char* detail;
  };
  const std::string stale = "quarvel_console=" + std::string(64, 'a');
  const std::vector<TCase> cases = {
      {"GET", "status", "", "", {}, "", 401, ""},
      {"GET", "session", "", "", {}, "", 401, ""},
      {"GET", "keys", "", "", {}, "", 401, ""},
      {"GET", "keys.csv", "", "", {}, "", 401, ""},
      {"POST", "read-card", "", "", {}, "{}", 401, ""},
      {"POST", "write-card", "", "", {}, "{}", 401, ""},
      {"POST", "logout", "", "", {}, "", 401, ""},
      {"GET", "status", stale, "", {}, "", 401, ""},
      {"POST", "read-card", stale, token, {}, "{}", 401, ""},
      {"GET", "nothing", cookie, "", {}, "", 404, ""},
      {"POST", "read-card", cookie, "", {}, "{}", 403, ""},
      {"POST", "read-card", cookie, std::string(token.size(), '0'), {}, "{}", 403, ""},
      {"POST", "logout", cookie, "x", {}, "", 403, ""},
      {"GET", "read-card", cookie, "", {}, "", 405, ""},
      {"POST", "keys", cookie, token, {}, "", 405, ""},
      {"POST", "write-card", cookie, token, {}, "{}", 403, ""},  // a desk user
      {"POST", "read-card", cookie, token, {}, "[1]", 400, ""},
      {"POST", "read-card", cookie, token, {}, R"({"encoder": 9})", 400, "encoder"},
      {"POST", "read-card", cookie, token, {}, R"({"encoder": "1"})", 400, "encoder"},
      {"GET", "keys", cookie, "", {{"from", "yesterday"}}, "", 400, "from"},
      {"GET", "keys", cookie, "", {{"to", "2026-13-01"}}, "", 400, "to"},
      {"GET", "keys", cookie, "", {{"from", "2026-05-02"}, {"to", "2026-05-01"}}, "", 400, "to"},
      {"GET", "keys", cookie, "", {{"page", "0"}}, "", 400, "page"},
      {"GET", "keys", cookie, "", {{"page", "-1"}}, "", 400, "page"},
      {"GET", "keys", cookie, "", {{"size", "201"}}, "", 400, "size"},
      {"GET", "keys", cookie, "", {{"room", std::string(101, 'x')}}, "", 400, "room"},
      {"GET", "keys.csv", cookie, "", {{"from", "2026-02-30"}}, "", 400, "from"},
  };
  for (const TCase& c : cases) {
    TConsoleRequest r = Request(c.method, c.path, c.cookie, c.token);
    r.Params = c.params;
    r.Body = c.body;
    const TConsoleResponse response = service.Handle(r);
    EXPECT_EQ(response.Status, c.status) << c.method << " " << c.path << " " << response.Body;
    EXPECT_EQ(response.ContentType, "application/json") << c.path;
    if (*c.detail != '\0') {
      EXPECT_EQ(json::parse(response.Body).value("detail", ""), c.detail) << c.path;
    }
  }
  // No event stream without a session either.
  TConsoleResponse refusal;
  EXPECT_EQ(service.OpenWatch(Request("GET", "events", stale), refusal), nullptr);
  EXPECT_EQ(refusal.Status, 401);
}

TEST_F(ConsoleServiceTest, SessionsEndByLogoutIdleTimeRemovalAndPasswordChange) {
  TConsoleLimits limits = FastLimits();
  limits.Idle = 1s;
  TConsoleService shortLived(dir.Folder(), limits);
  const auto cookieOf = [&](TConsoleService& s, const std::string& name, const std::string& password) {
    TConsoleRequest r = Request("POST", "login");
    r.Params = {{"name", name}, {"password", password}};
    const std::string set = Header(s.Handle(r), "Set-Cookie");
    return set.substr(0, set.find(';'));
  };
  const std::string idle = cookieOf(shortLived, "alice", "a-secret");
  EXPECT_EQ(shortLived.Handle(Request("GET", "status", idle)).Status, 200);
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(shortLived.Handle(Request("GET", "status", idle)).Status, 401);

  const auto [cookie, token] = Session("alice", "a-secret");
  const TConsoleResponse out = service.Handle(Request("POST", "logout", cookie, token));
  EXPECT_EQ(out.Status, 200);
  EXPECT_NE(Header(out, "Set-Cookie").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(service.Handle(Request("GET", "status", cookie)).Status, 401);

  const auto [deskCookie, deskToken] = Session("desk1", "d-secret");
  const auto [adminCookie, adminToken] = Session("alice", "a-secret");
  std::string error;
  // A new password for alice; desk1 removed.
  ASSERT_TRUE(SaveConsoleUsers(dir.Folder(), {{"alice", TConsoleRole::Admin, HashPassword("new-secret")}}, error));
  EXPECT_EQ(service.Handle(Request("GET", "status", deskCookie)).Status, 401);
  EXPECT_EQ(service.Handle(Request("GET", "status", adminCookie)).Status, 401);
  EXPECT_EQ(Session("alice", "new-secret").first.empty(), false);
}

// The store is opened at start-up whatever the options; with both record
// options off nothing is kept in it, and the status says so.
TEST_F(ConsoleServiceTest, StatusNamesTheRecordStoreOnlyWhenRecordsAreKept) {
  TDoorlockRecordManager store(RecordDatabasePath(dir.Folder()));
  TIssueRecordStore* before = DoorlockRecordManager;
  DoorlockRecordManager = &store;
  TSysOption options(dir.File("Option.ini"));
  TSysOption* beforeOptions = SysOption;
  SysOption = &options;
  const std::string cookie = Session("desk1", "d-secret").first;
  const auto kind = [&] {
    const TConsoleResponse response = service.Handle(Request("GET", "status", cookie));
    EXPECT_EQ(response.Status, 200) << response.Body;
    return json::parse(response.Body)["record_store"]["kind"].get<std::string>();
  };
  options.UseNativeDoorlockDb = options.SaveDoorlockRecord = false;
  EXPECT_EQ(kind(), "none");
  options.SaveDoorlockRecord = true;
  EXPECT_EQ(kind(), "sqlite");
  SysOption = beforeOptions;
  DoorlockRecordManager = before;
}

TEST_F(ConsoleServiceTest, KeysAreSearchedPagedCountedPerHourAndGivenAsCsv) {
  std::string message;
  ASSERT_EQ(CreateRecordDatabase(dir.Folder(), message), 0) << message;
  TDoorlockRecordManager store(RecordDatabasePath(dir.Folder()));
  TIssueRecordStore* before = DoorlockRecordManager;
  DoorlockRecordManager = &store;
  const auto at = [](const char* text) {
    TDateTime value = 0;
    EXPECT_TRUE(ParseRecordDateTime(text, value));
    return value;
  };
  for (int i = 0; i < 7; ++i)
    store.AddIssueCardRecord("R" + std::to_string(100 + i), std::to_string(200 + i), "000101" + std::to_string(i), 1,
                             at("2026-05-01 09:00:00"), at("2026-05-01 09:00:00"), at("2026-05-03 12:00:00"), i == 6,
                             i == 3 ? "Wang, \"Li\" 王" : "Guest" + std::to_string(i),
                             at(i < 4 ? "2026-05-01 09:15:00" : "2026-05-01 14:40:00"));
  store.AddIssueCardRecord("R900", "300", "0002011", 1, 0, 0, 0, false, "Other", at("2026-05-02 08:00:00"));
  // Not a structured binding: the lambda below captures it, which clang 14 refuses for one.
  const std::string cookie = Session("desk1", "d-secret").first;
  const auto keys = [&](std::map<std::string, std::string> params) {
    TConsoleRequest r = Request("GET", "keys", cookie);
    r.Params = std::move(params);
    const TConsoleResponse response = service.Handle(r);
    EXPECT_EQ(response.Status, 200) << response.Body;
    return json::parse(response.Body);
  };

  json day = keys({{"from", "2026-05-01"}, {"to", "2026-05-01"}, {"size", "3"}, {"page", "2"}});
  EXPECT_EQ(day["total"], 7);
  ASSERT_EQ(day["rows"].size(), 3u);
  // Newest first: page 2 of 3 holds the fourth to sixth newest.
  EXPECT_EQ(day["rows"][0]["register"], "R103");
  EXPECT_EQ(day["hours"], json::parse(R"([{"hour":"2026-05-01 09","count":4},{"hour":"2026-05-01 14","count":3}])"));

  EXPECT_EQ(keys({{"from", "2026-05-01"}, {"room", "0002"}})["total"], 1);
  EXPECT_EQ(keys({{"from", "2026-05-01"}, {"guest", "wang"}})["rows"][0]["card"], "203");
  EXPECT_EQ(keys({{"from", "2026-05-01"}, {"register", "R90"}})["rows"][0]["guest"], "Other");
  // A % or _ in the search is a character, not a pattern.
  EXPECT_EQ(keys({{"from", "2026-05-01"}, {"guest", "%"}})["total"], 0);
  EXPECT_EQ(keys({{"from", "2026-05-01 14:00"}, {"to", "2026-05-01"}})["total"], 3);
  // A day as the end is the whole day; a time is where it ends.
  EXPECT_EQ(keys({{"from", "2026-05-01 14:00"}, {"to", "2026-05-02"}})["total"], 4);
  EXPECT_EQ(keys({{"from", "2026-05-01 14:00"}, {"to", "2026-05-02 08:00"}})["total"], 3);
  // Today by default: none of these are today's.
  EXPECT_EQ(keys({})["total"], 0);

  TConsoleRequest csv = Request("GET", "keys.csv", cookie);
  csv.Params = {{"from", "2026-05-01"}, {"guest", "wang"}};
  const TConsoleResponse file = service.Handle(csv);
  EXPECT_EQ(file.Status, 200);
  EXPECT_EQ(file.ContentType, "text/csv; charset=utf-8");
  EXPECT_NE(file.Body.find("\"2026-05-01 09:15:00\",\"0001013\",\"203\",\"Wang, \"\"Li\"\" 王\",\"R103\""),
            std::string::npos)
      << file.Body;
  DoorlockRecordManager = before;
}

TEST_F(ConsoleServiceTest, EventStreamGivesBacklogThenLinesAndCountsWhatASlowConsoleMissed) {
  const auto [cookie, token] = Session("desk1", "d-secret");
  for (int i = 0; i < 600; ++i) service.Activity("old " + std::to_string(i));
  TConsoleResponse response;
  std::shared_ptr<TConsoleWatch> watch = service.OpenWatch(Request("GET", "events", cookie), response);
  ASSERT_NE(watch, nullptr);
  EXPECT_EQ(response.ContentType, "text/event-stream");
  // 500 backlog lines are queued; 1000 fit, so 600 more overflow by 100.
  for (int i = 0; i < 600; ++i) service.Activity("new " + std::to_string(i) + "\nsecond line");
  std::string all, chunk;
  while (watch->Next(chunk, 50ms) && chunk.rfind(": keep-alive", 0) != 0) all += chunk;
  EXPECT_NE(all.find("event: status\n"), std::string::npos);
  EXPECT_EQ(all.find("\"old 99\""), std::string::npos);
  EXPECT_NE(all.find("\"old 100\""), std::string::npos);
  EXPECT_NE(all.find("\"new 499 second line\""), std::string::npos);
  EXPECT_EQ(all.find("\"new 500"), std::string::npos);
  EXPECT_NE(all.find("event: missed\ndata: {\"count\":100}"), std::string::npos);
  // The next line after the missed ones comes as usual.
  service.Activity("after");
  ASSERT_TRUE(watch->Next(chunk, 1s));
  EXPECT_NE(chunk.find("\"after\""), std::string::npos);

  // Logout ends the stream.
  EXPECT_EQ(service.Handle(Request("POST", "logout", cookie, token)).Status, 200);
  EXPECT_FALSE(watch->Next(chunk, 10ms));
}

TEST_F(ConsoleServiceTest, AWaitingStreamWakesForALineAndStopEndsIt) {
  const auto [cookie, token] = Session("desk1", "d-secret");
  TConsoleResponse response;
  std::shared_ptr<TConsoleWatch> watch = service.OpenWatch(Request("GET", "events", cookie), response);
  ASSERT_NE(watch, nullptr);
  std::string chunk;
  ASSERT_TRUE(watch->Next(chunk, 1s));  // the status
  std::jthread writer([this] {
    std::this_thread::sleep_for(100ms);
    service.Activity("wake up");
  });
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(watch->Next(chunk, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_NE(chunk.find("wake up"), std::string::npos);
  service.Start();
  service.Stop();
  EXPECT_FALSE(watch->Next(chunk, 10s));
}

// The source that guesses waits, not the name it guesses, and never the right
// password: failures are answered late (the server holds them, not a worker),
// more so as the source keeps failing; one past those held is told how long.
TEST_F(ConsoleServiceTest, FailedLoginsSlowTheGuessingSourceNotTheNameAndSayHowLongToWait) {
  const TConsoleResponse typo = Login("desk1", "typo", "192.0.2.7");
  EXPECT_EQ(Header(typo, "Location"), "/console/login.html?error=failed");
  EXPECT_EQ(typo.Hold, 1ms);
  EXPECT_EQ(Header(Login("desk1", "d-secret", "192.0.2.7"), "Location"), "/console/");

  const std::string guesser = "198.51.100.66";
  // The free tries are answered FailDelay late, the fourth later.
  std::vector<TConsoleResponse> guesses;
  for (int i = 0; i < 4; ++i) guesses.push_back(Login("alice", "guess" + std::to_string(i), guesser));
  EXPECT_EQ(guesses[0].Hold, 1ms);
  EXPECT_GT(guesses[3].Hold, 1s);
  // With two of its answers held, the next is told at once how long to wait.
  TConsoleLimits limits = FastLimits();
  limits.FailDelay = 10s;  // held by the server, not waited here
  TConsoleService slow(dir.Folder(), limits);
  std::vector<TConsoleResponse> held;
  for (int i = 0; i < 3; ++i) {
    TConsoleRequest r = Request("POST", "login");
    r.Params = {{"name", "alice"}, {"password", "guess"}};
    r.Peer = guesser;
    held.push_back(slow.Handle(r));
  }
  EXPECT_EQ(held[1].Hold, 10s);
  const TConsoleResponse& told = held[2];
  EXPECT_EQ(told.Hold, 0ms);
  const std::string retryAfter = Header(told, "Retry-After");
  ASSERT_FALSE(retryAfter.empty());
  EXPECT_GE(std::stoi(retryAfter), 9);
  EXPECT_EQ(Header(told, "Location"), "/console/login.html?error=wait&seconds=" + retryAfter);
  EXPECT_TRUE(Header(told, "Set-Cookie").empty());
  // The right password is served at once, from the guessing address too (a proxy's clerks share it) and from
  // anywhere else.
  for (const std::string& peer : {guesser, std::string("192.0.2.7"), std::string("203.0.113.5")}) {
    const TConsoleResponse ok = Login("alice", "a-secret", peer);
    EXPECT_EQ(Header(ok, "Location"), "/console/") << peer;
    EXPECT_EQ(ok.Hold, 0ms) << peer;
  }
}

// A password typed into the name field must not reach every console and the log.
TEST_F(ConsoleServiceTest, AFailedLoginNamesOnlyAKnownUser) {
  service.Start();
  Login("desk1", "nope", "192.0.2.8");
  Login("Summer2026", "desk1", "192.0.2.9");
  const auto [cookie, token] = Session("alice", "a-secret");
  TConsoleResponse response;
  std::shared_ptr<TConsoleWatch> watch = service.OpenWatch(Request("GET", "events", cookie), response);
  ASSERT_NE(watch, nullptr);
  std::string all, chunk;
  while (watch->Next(chunk, 50ms) && !chunk.starts_with(": keep-alive")) all += chunk;
  service.Stop();
  EXPECT_NE(all.find("用户 desk1 登录失败（来自 192.0.2.8）"), std::string::npos) << all;
  EXPECT_NE(all.find("未知用户名登录失败（来自 192.0.2.9）"), std::string::npos) << all;
  EXPECT_EQ(all.find("Summer2026"), std::string::npos) << all;
}

// One user's logins end only that user's sessions, the least recently used
// first; the overall bound takes from the user holding the most. An event
// stream ends with its session.
TEST_F(ConsoleServiceTest, SessionsAreCappedPerUserAndEvictOnlyThatUsersLeastRecentlyUsed) {
  TConsoleLimits limits = FastLimits();
  limits.MaxSessions = 3;
  limits.MaxSessionsPerUser = 2;
  TConsoleService capped(dir.Folder(), limits);
  const auto login = [&](const std::string& name, const std::string& password) {
    TConsoleRequest r = Request("POST", "login");
    r.Params = {{"name", name}, {"password", password}};
    const std::string set = Header(capped.Handle(r), "Set-Cookie");
    return set.substr(0, set.find(';'));
  };
  const auto alive = [&](const std::string& cookie) { return capped.Handle(Request("GET", "status", cookie)).Status == 200; };
  const std::string admin = login("alice", "a-secret");
  const std::string first = login("desk1", "d-secret"), second = login("desk1", "d-secret");
  TConsoleResponse response;
  std::shared_ptr<TConsoleWatch> secondWatch = capped.OpenWatch(Request("GET", "events", second), response);
  ASSERT_NE(secondWatch, nullptr);
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(alive(first));  // used last: the second is now the least recently used
  std::this_thread::sleep_for(5ms);
  const std::string third = login("desk1", "d-secret");
  EXPECT_FALSE(alive(second));
  std::string chunk;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(secondWatch->Next(chunk, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  std::vector<std::string> more;
  for (int i = 0; i < 5; ++i) more.push_back(login("desk1", "d-secret"));
  EXPECT_TRUE(alive(admin));
  EXPECT_TRUE(alive(more[3]));
  EXPECT_TRUE(alive(more[4]));
  EXPECT_FALSE(alive(third));
  // Full overall: the admin's new login takes the place of the desk user's oldest, not of the admin's own.
  const std::string admin2 = login("alice", "a-secret");
  EXPECT_TRUE(alive(admin));
  EXPECT_TRUE(alive(admin2));
  EXPECT_FALSE(alive(more[3]));
  EXPECT_TRUE(alive(more[4]));
}

TEST_F(ConsoleServiceTest, EventStreamsAreCappedPerSessionAndPerUser) {
  const std::string a = Session("desk1", "d-secret").first, b = Session("desk1", "d-secret").first,
                    c = Session("desk1", "d-secret").first, admin = Session("alice", "a-secret").first;
  std::vector<std::shared_ptr<TConsoleWatch>> open;
  const auto watch = [&](const std::string& cookie) {
    TConsoleResponse response;
    auto stream = service.OpenWatch(Request("GET", "events", cookie), response);
    if (stream) open.push_back(stream);
    return response;
  };
  for (int i = 0; i < 3; ++i) ASSERT_EQ(watch(a).ContentType, "text/event-stream");
  const TConsoleResponse perSession = watch(a);
  EXPECT_EQ(perSession.Status, 429);
  EXPECT_NE(json::parse(perSession.Body).value("detail", "").find("session"), std::string::npos) << perSession.Body;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(watch(b).ContentType, "text/event-stream");
  const TConsoleResponse perUser = watch(c);
  EXPECT_EQ(perUser.Status, 429);
  EXPECT_NE(json::parse(perUser.Body).value("detail", "").find("desk1"), std::string::npos) << perUser.Body;
  EXPECT_EQ(watch(admin).ContentType, "text/event-stream");
  // A stream closed gives its place back.
  open.erase(open.begin());
  EXPECT_EQ(watch(c).ContentType, "text/event-stream");
}

// A stream opened before its user's password changed, or the user was removed,
// ends within a second, even while it waits for lines.
TEST_F(ConsoleServiceTest, AStreamEndsAtOnceWhenItsUsersPasswordChangesOrTheUserIsRemoved) {
  const std::string desk = Session("desk1", "d-secret").first, admin = Session("alice", "a-secret").first;
  TConsoleResponse response;
  std::shared_ptr<TConsoleWatch> deskWatch = service.OpenWatch(Request("GET", "events", desk), response);
  std::shared_ptr<TConsoleWatch> adminWatch = service.OpenWatch(Request("GET", "events", admin), response);
  ASSERT_NE(deskWatch, nullptr);
  ASSERT_NE(adminWatch, nullptr);
  std::string chunk;
  ASSERT_TRUE(deskWatch->Next(chunk, 1s));  // the status
  ASSERT_TRUE(adminWatch->Next(chunk, 1s));
  std::string error;
  ASSERT_TRUE(SaveConsoleUsers(dir.Folder(), {{"alice", TConsoleRole::Admin, HashPassword("new-secret")}}, error));
  for (TConsoleWatch* watch : {deskWatch.get(), adminWatch.get()}) {
    const auto start = std::chrono::steady_clock::now();
    bool more = true;
    // Lines keep coming: the stream must end anyway, not only when it is quiet.
    for (int i = 0; more && i < 100; ++i) {
      service.Activity("guest data " + std::to_string(i));
      more = watch->Next(chunk, 10s);
      if (more) std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(more);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  }
}

}  // namespace

// Guesses sent side by side: at most two answers of the source are held, the
// others are told at once how long to wait; the right password then gets in.
TEST_F(ConsoleServiceTest, ParallelGuessesAreHeldTwoAtATimeAndTheRightPasswordGetsIn) {
  TConsoleLimits limits = FastLimits();
  limits.FailDelay = 10s;  // held by the server, not waited here
  TConsoleService held(dir.Folder(), limits);
  const auto login = [&](const std::string& password) {
    TConsoleRequest r = Request("POST", "login");
    r.Params = {{"name", "alice"}, {"password", password}};
    return Header(held.Handle(r), "Location");
  };
  std::atomic<int> failed = 0, waited = 0;
  {
    std::vector<std::jthread> guesses;
    for (int i = 0; i < 8; ++i)
      guesses.emplace_back([&, i] {
        const std::string location = login("guess" + std::to_string(i));
        if (location == "/console/login.html?error=failed") ++failed;
        if (location.starts_with("/console/login.html?error=wait")) ++waited;
      });
  }
  EXPECT_GE(failed.load(), 1);
  EXPECT_LE(failed.load(), 2);
  EXPECT_EQ(failed.load() + waited.load(), 8);
  EXPECT_EQ(login("a-secret"), "/console/");
}

// What the card cannot hold is refused, not written as another room or year;
// a formula from the PMS reaches the spreadsheet as text.
TEST_F(ConsoleServiceTest, TestWritesTheCardCannotHoldAreRefusedAndCsvFormulasStayText) {
  const auto [cookie, token] = Session("alice", "a-secret");
  const struct {
    const char* body;
    const char* detail;
  } cases[] = {
      {R"({"encoder":1,"room":"999"})", "room"},
      {R"({"encoder":1,"room":"1A"})", "room"},
      {R"({"encoder":1,"building":"-1"})", "building"},
      {R"({"encoder":1,"check_in":"2099-12-30 12:00:00","check_out":"2100-01-02 12:00:00"})", "check_out"},
      {R"({"encoder":1,"check_in":"2030-01-02 12:00:00","check_out":"2030-01-01 12:00:00"})", "check_out"},
  };
  for (const auto& c : cases) {
    TConsoleRequest r = Request("POST", "write-card", cookie, token);
    r.Body = c.body;
    const TConsoleResponse response = service.Handle(r);
    EXPECT_EQ(response.Status, 400) << c.body << " " << response.Body;
    EXPECT_EQ(json::parse(response.Body).value("detail", ""), c.detail) << c.body;
  }

  std::string message;
  ASSERT_EQ(CreateRecordDatabase(dir.Folder(), message), 0) << message;
  TDoorlockRecordManager opened(RecordDatabasePath(dir.Folder()));
  TIssueRecordStore* const before = DoorlockRecordManager;
  DoorlockRecordManager = &opened;
  TDateTime at = 0;
  ASSERT_TRUE(ParseRecordDateTime("2026-05-01 09:00:00", at));
  opened.AddIssueCardRecord("=HYPERLINK(\"http://x/\")", "201", "0001011", 1, at, at, at + 1, false, "@SUM(1+1)", at);
  // A guest name as the PMS sent it, and its cell as the spreadsheet gets it.
  const std::pair<const char*, const char*> guests[] = {
      {"\uFF1D1+1", "'\uFF1D1+1"},          {"\uFE661+1", "'\uFE661+1"},      {"\uFF0BA1", "'\uFF0BA1"},
      {"\uFF0DA1", "'\uFF0DA1"},            {"\uFF20A1", "'\uFF20A1"},        {"\uFE62A1", "'\uFE62A1"},
      {"\uFE63A1", "'\uFE63A1"},            {"\uFE6BA1", "'\uFE6BA1"},        {"  =1+1", "'  =1+1"},
      {"\u3000+1", "'\u3000+1"},            {"\t=1", "'\t=1"},               {"\r=1", "'\r'=1"},
      {"Wang\n=1+1", "Wang\n'=1+1"},        {"Wang\r\n  -1", "Wang\r\n'  -1"}, {"Li\n\uFF1D1", "Li\n'\uFF1D1"},
      {"Zhang-Wei a=b", "Zhang-Wei a=b"}, {"", ""},
  };
  int card = 300;
  for (const auto& [guest, cell] : guests)
    opened.AddIssueCardRecord("R", std::to_string(++card), "0001011", 1, at, at, at + 1, false, guest, at);
  TConsoleRequest csv = Request("GET", "keys.csv", cookie);
  csv.Params = {{"from", "2026-05-01"}, {"to", "2026-05-01"}};
  const TConsoleResponse file = service.Handle(csv);
  DoorlockRecordManager = before;
  EXPECT_NE(file.Body.find("\"'@SUM(1+1)\",\"'=HYPERLINK(\"\"http://x/\"\")\""), std::string::npos) << file.Body;
  card = 300;
  for (const auto& [guest, cell] : guests)
    EXPECT_NE(file.Body.find("\"" + std::to_string(++card) + "\",\"" + cell + "\",\"R\""), std::string::npos)
        << "guest " << guest << " in\n" << file.Body;
}
