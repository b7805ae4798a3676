// quarvelctl: the running quarvel service from the command line, through its
// control socket (quarvel.sock in the program folder).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>
#include <string>

#include "ControlClientUnit.h"
#include "ControlProtocolUnit.h"
#include "ProgramFolderUnit.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Every path that prints an error through Fail ends with this status; kUsage is kept for a command
// line that could not be understood, so a script can tell a bad call from a failed request.
constexpr int kFailed = 1;
constexpr int kUsage = 2;
// A card read waits for the encoder (and for the PMS requests before it).
constexpr auto kCardWait = 60s;
// For status and watch, whose first answer does not depend on a card.
constexpr auto kReplyWait = 10s;

// Help that was asked for goes to stdout and exits 0; after a bad argument the same text goes to
// stderr, so it never mixes with output a script is reading.
void Usage(std::FILE* out) {
  std::fprintf(out,
               "usage: quarvelctl [--home DIR] status [--json]\n"
               "       quarvelctl [--home DIR] watch\n"
               "       quarvelctl [--home DIR] read-card [--encoder N]\n"
               "       quarvelctl --version | --help\n"
               "  status      the running service: listener, encoders, cards today, record store\n"
               "              (--json: the status object as the service sends it)\n"
               "  watch       the status, then the service's activity lines as they happen, until Ctrl-C\n"
               "  read-card   read the card on the encoder (default 1) and print its number\n"
               "  --home DIR  the service's program folder (default: this program's folder in a\n"
               "              build tree, else %s)\n"
               "Exit status: 0 done, 1 no service runs there or the request failed, 2 usage.\n",
               QUARVEL_INSTALLED_HOME);
}

// An id with no entry in the group database comes back as its number, so the hint built from it
// still names something. The result is copied into a string because getgrgid may reuse its storage
// on the next call.
std::string GroupName(gid_t gid) {
  const group* g = getgrgid(gid);
  return g != nullptr ? g->gr_name : std::to_string(gid);
}

std::string UserName(uid_t uid) {
  const passwd* p = getpwuid(uid);
  return p != nullptr ? p->pw_name : std::to_string(uid);
}

// Who may use the socket, from the socket itself, or from its folder when
// that is what shuts this user out.
std::string WhoMayConnect(const std::string& socketPath, const std::string& folder) {
  struct stat st {};
  std::string what = "the socket";
  // stat on the socket needs search permission on the folder, so a user shut out there fails here
  // while the folder itself can still be examined. st then holds the folder's owner and group, and
  // the text below names those instead.
  if (stat(socketPath.c_str(), &st) != 0) {
    if (stat(folder.c_str(), &st) != 0) return "ask the service's administrator";
    what = "the folder " + folder;
  }
  const std::string group = GroupName(st.st_gid);
  return what + " is open to its owner " + UserName(st.st_uid) + " and the members of its group " + group +
         " (add a user to it: sudo adduser NAME " + group + ", then log in again)";
}

// Returns the exit status so that callers can write return Fail(...).
int Fail(const std::string& text) {
  std::fprintf(stderr, "quarvelctl: %s\n", text.c_str());
  return kFailed;
}

// The next object from the service, or nullopt (and a message) when there is none.
std::optional<json> Receive(TControlClient& client, std::chrono::milliseconds wait) {
  std::string line;
  if (!client.ReadLine(line, wait)) {
    Fail(client.TimedOut() ? "the service did not answer" : "the service closed the connection");
    return std::nullopt;
  }
  // With false as the third argument, a syntax error gives a discarded value instead of an
  // exception. Valid JSON such as 5 or [] is turned away too, because value() in the callers
  // throws on anything but an object.
  json object = json::parse(line, nullptr, false);
  if (object.is_discarded() || !object.is_object()) {
    Fail("the service sent something that is not a JSON object: " + line);
    return std::nullopt;
  }
  return object;
}

std::optional<json> Request(TControlClient& client, const json& request, std::chrono::milliseconds wait) {
  // A service that refuses the connection says why before it closes it:
  // that line may be waiting even when the request could not be sent.
  std::optional<json> reply =
      client.SendLine(request.dump()) ? Receive(client, wait) : Receive(client, 1s);
  // A reply without "ok" counts as a refusal. The message is printed here, so callers that get
  // nullopt just return kFailed and print nothing more.
  if (reply && !reply->value("ok", false)) {
    Fail(reply->value("error", std::string("the service refused the request")));
    return std::nullopt;
  }
  return reply;
}

// Ends only when the connection does, or on Ctrl-C; it has no successful exit of its own.
int Watch(TControlClient& client) {
  if (!Request(client, {{"cmd", "watch"}}, kReplyWait)) return kFailed;
  bool first = true;
  while (true) {
    std::string line;
    if (!client.ReadLine(line, 24h)) {
      // A quiet day is no error: the 24 hours only bound one read, and the wait starts again.
      if (client.TimedOut()) continue;
      return Fail("the service stopped");
    }
    const json event = json::parse(line, nullptr, false);
    // One unreadable line is skipped rather than ending the watch; kinds not handled below are
    // passed over silently as well.
    if (event.is_discarded() || !event.is_object()) continue;
    const std::string kind = event.value("event", std::string());
    if (kind == "line") {
      std::printf("%s %s\n", event.value("time", std::string()).c_str(), event.value("text", std::string()).c_str());
    } else if (kind == "status" && event.contains("status")) {
      // The first status is printed in full, each later one as a single summary line between the
      // activity lines.
      if (first) {
        std::printf("%s", StatusText(event["status"]).c_str());
        first = false;
      } else {
        std::printf("-- %s\n", StatusSummary(event["status"]).c_str());
      }
    } else if (kind == "missed") {
      std::printf("-- %lld lines missed (this terminal took them too slowly)\n", event.value("count", 0LL));
    }
    // Into a pipe or file stdout is block buffered, and lines would otherwise show up long after
    // they happened.
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string home, command;
  bool asJson = false;
  long encoder = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("quarvelctl %s\n", QUARVEL_VERSION);
      return 0;
    } else if (arg == "--home" && i + 1 < argc) {
      // A --home with nothing after it fails the i + 1 test and ends up as an unexpected argument.
      home = argv[++i];
    } else if (arg == "--json" && command == "status") {
      // Options of a command are accepted only after it: "status --json" works, "--json status" is
      // a usage error.
      asJson = true;
    } else if (arg == "--encoder" && command == "read-card" && i + 1 < argc) {
      char* end = nullptr;
      encoder = std::strtol(argv[++i], &end, 10);
      // "12x" stops at the x and is refused; an empty argument leaves *end at '\0' but gives 0,
      // which the lower bound catches. A number too large for long is clamped by strtol and fails
      // the upper bound.
      if (*end != '\0' || encoder < 1 || encoder > 999) {
        std::fprintf(stderr, "quarvelctl: --encoder takes a number from 1\n");
        Usage(stderr);
        return kUsage;
      }
    } else if (command.empty() && (arg == "status" || arg == "watch" || arg == "read-card")) {
      command = arg;
    } else {
      std::fprintf(stderr, "quarvelctl: unexpected argument %s\n", arg.c_str());
      Usage(stderr);
      return kUsage;
    }
  }
  if (command.empty()) {
    Usage(stderr);
    return kUsage;
  }

  // Checked before the folder is resolved and used, also when no --home was given and home is
  // empty.
  if (const std::string problem = HomeFolderProblem(home); !problem.empty()) return Fail(problem);
  const std::string folder = ResolveProgramFolder(home);
  TControlClient client;
  std::string error;
  switch (client.Connect(ControlSocketPath(folder), error)) {
    case TConnectResult::Connected: break;
    case TConnectResult::NoService: return Fail("no quarvel service runs on " + folder + " (" + error + ")");
    case TConnectResult::Denied:
      return Fail(error + ": not allowed; " + WhoMayConnect(ControlSocketPath(folder), folder));
    case TConnectResult::Failed: return Fail(error);
  }

  if (command == "status") {
    const std::optional<json> reply = Request(client, {{"cmd", "status"}}, kReplyWait);
    if (!reply || !reply->contains("status")) return kFailed;
    // Bytes that are not valid UTF-8 are written as the replacement character; by default dump
    // would throw on them.
    if (asJson)
      std::printf("%s\n", (*reply)["status"].dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    else
      std::printf("%s", StatusText((*reply)["status"]).c_str());
    return 0;
  }
  if (command == "watch") return Watch(client);

  // The parser admits three commands and two have returned by now, so this is read-card. Only the
  // number goes to stdout, errors to stderr, so the output can be captured directly.
  const std::optional<json> reply = Request(client, {{"cmd", "read-card"}, {"encoder", encoder}}, kCardWait);
  if (!reply) return kFailed;
  std::printf("%lld\n", reply->value("card", 0LL));
  return 0;
}
