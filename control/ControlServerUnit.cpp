#include "ControlServerUnit.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "ActivityTextUnit.h"
#include "BaseDoorlockUnit.h"
#include "ControlClientUnit.h"
#include "ControlProtocolUnit.h"
#include "DateTimeUnit.h"
#include "EncoderClaimUnit.h"
#include "IssueCardUnit.h"
#include "OperatorStatusUnit.h"
#include "OptionUnit.h"
#include "PgRecordStoreUnit.h"
#include "ProgramFolderUnit.h"
#include "RequestTextUnit.h"
#include "SysOptionUnit.h"

using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

// Unsent bytes of one connection beyond which it is given no more lines and
// its requests are not read: a client that does not read holds only this.
constexpr std::size_t kOutHigh = 64 * 1024;
const std::string kTestGuest = "Test";

// An activity line, or (Missed > 0) the mark of lines a watcher did not get.
struct TLine {
  std::chrono::system_clock::time_point When;
  std::string Text;
  std::size_t Missed = 0;
};
using TLinePtr = std::shared_ptr<const TLine>;

// Log lines are UTF-8 but a PMS may send any bytes: those are replaced, not refused.
std::string Dump(const json& object) { return object.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"; }

std::string LineEvent(const TLine& line) {
  if (line.Missed > 0) return Dump({{"event", "missed"}, {"count", line.Missed}});
  return Dump({{"event", "line"}, {"time", StampText(line.When)}, {"text", line.Text}});
}

// A string member, or `fallback` when it is missing; nullopt when it is there but not a string.
std::optional<std::string> StringField(const json& request, const char* key, const std::string& fallback) {
  const auto it = request.find(key);
  if (it == request.end()) return fallback;
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

struct TConnection {
  TConnection(int descriptor, uid_t user, std::string who)
      : fd(descriptor), uid(user), caller(std::move(who)), lastActive(Clock::now()) {}
  int fd;
  const uid_t uid;           // from the socket's peer credentials
  const std::string caller;  // CallerText of the peer, as it was when it connected
  // Set when the connection is dropped: its card request, if still waiting, is not run.
  std::atomic<bool> gone{false};
  Clock::time_point lastActive;  // serving thread: connected, asked, or was answered
  // Serving thread only.
  std::string in, out;
  bool watching = false, statusDirty = false, busy = false, dead = false;
  bool ended = false;  // the client sent all it will send (it may still wait for replies)
  // Under the server's mutex: lines for a watcher, finished card requests.
  std::deque<TLinePtr> queue;
  std::size_t missed = 0;
  std::vector<std::string> replies;
};
using TConnectionPtr = std::shared_ptr<TConnection>;

struct TCardJob {
  TConnectionPtr connection;
  json request, reply;
  // A write's turn may come after another write on its encoder: then it fails.
  TWriteMark writeMark;
};

const std::string kStopping = "the service is stopping";
// The status a PMS stop ends the process with when its threads outlive it (TServerControl).
constexpr int kStopTimeoutExitStatus = 3;

}  // namespace

struct TControlServer::Impl {
  std::atomic<bool> ready{false};  // ModulesReady
  Impl(std::string programFolder, std::chrono::milliseconds idle)
      : folder(std::move(programFolder)), socketPath(ControlSocketPath(folder)), idleTimeout(idle) {}

  const std::string folder, socketPath;
  int listenFd = -1, wakeFd = -1;
  // The socket file this server made: only that one is removed, never one
  // that took its name since (another service's, or anyone's).
  dev_t socketDevice = 0;
  ino_t socketInode = 0;

  void RemoveSocketFile() {
    struct stat info {};
    if (socketInode != 0 && lstat(socketPath.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
        info.st_dev == socketDevice && info.st_ino == socketInode)
      unlink(socketPath.c_str());
    socketInode = 0;
  }
  std::jthread loop;
  std::atomic<bool> wakePending{false};
  std::atomic<bool> statusPending{false};
  Clock::time_point lastStatus{};

  std::mutex mutex;  // backlog, watchers, and each connection's queue and replies
  std::deque<TLinePtr> backlog;
  std::vector<TConnectionPtr> watchers;

  // Serving thread only (and Stop, once it has ended).
  std::vector<TConnectionPtr> connections;
  const std::chrono::milliseconds idleTimeout;

  // Card requests of every connection, one at a time (under `mutex`). Closed
  // once the card thread has ended: a request after that is answered at once.
  std::deque<TCardJob> cardJobs;
  bool cardsClosed = false;
  std::condition_variable_any cardJobsChanged;
  std::jthread cardThread;
  std::mutex cardEndMutex;
  std::condition_variable cardEnd;
  bool cardThreadEnded = false;

  void Wake() {
    if (wakePending.exchange(true)) return;
    const uint64_t one = 1;
    (void)!write(wakeFd, &one, sizeof one);
  }

  json Status() const {
    json status = {{"version", QUARVEL_VERSION}, {"home", folder}, {"mode", InterfaceMode.load()}};
    PutOperatorStatus(OperatorStatus(), status);
    std::size_t watching = 0;
    for (const TConnectionPtr& c : connections)
      if (c->watching && !c->dead) ++watching;
    status["control"] = {{"connections", connections.size()}, {"watchers", watching}};
    if (!ready.load()) return status;
    // Opened at start-up whatever the options, but used only when one of them is on.
    const bool kept = SysOption == nullptr || SysOption->UseNativeDoorlockDb || SysOption->SaveDoorlockRecord;
    if (DoorlockRecordManager == nullptr || !kept) {
      status["record_store"] = {{"kind", "none"}};
    } else if (Option == nullptr || Option->RecordStore.empty()) {
      status["record_store"] = {{"kind", "sqlite"}, {"location", folder + "Client.db"}};
    } else {
      status["record_store"] = {{"kind", "postgresql"}, {"location", MaskConnectionString(Option->RecordStore)}};
    }
    return status;
  }

  // An error the client caused by its line: said once, then the connection is closed.
  void Refuse(TConnection& c, const std::string& error) {
    c.out += Dump({{"ok", false}, {"error", error}});
    Send(c);
    c.dead = true;
  }

  void Send(TConnection& c) {
    std::size_t sent = 0;
    while (sent < c.out.size()) {
      const ssize_t n = send(c.fd, c.out.data() + sent, c.out.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      c.dead = true;
      break;
    }
    c.out.erase(0, sent);
  }

  std::size_t UserConnections(uid_t uid) const {
    std::size_t count = 0;
    for (const TConnectionPtr& c : connections)
      if (c->uid == uid && !c->dead) ++count;
    return count;
  }

  void Accept() {
    while (true) {
      const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      ucred peer{};
      socklen_t size = sizeof peer;
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        close(fd);
        continue;
      }
      const auto full = [&] {
        return connections.size() >= kMaxConnections || UserConnections(peer.uid) >= kMaxConnectionsPerUser;
      };
      if (full()) SweepClosed();
      std::string refusal;
      if (connections.size() >= kMaxConnections)
        refusal = "too many control connections (at most " + std::to_string(kMaxConnections) + ")";
      else if (UserConnections(peer.uid) >= kMaxConnectionsPerUser)
        refusal = "too many control connections from uid " + std::to_string(peer.uid) + " (at most " +
                  std::to_string(kMaxConnectionsPerUser) + " a user)";
      if (!refusal.empty()) {
        const std::string line = Dump({{"ok", false}, {"error", refusal}});
        (void)!send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        close(fd);
        continue;
      }
      connections.push_back(std::make_shared<TConnection>(fd, peer.uid, CallerText(peer.uid, peer.pid)));
    }
  }

  // Connections that neither watch nor wait for a card and asked nothing for
  // idleTimeout: told, and closed (`closed` set). The time until the next one is due (-1: none).
  int CloseIdle(bool& closed) {
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (const TConnectionPtr& c : connections) {
      if (c->dead || c->watching || c->busy) continue;
      const auto due = c->lastActive + idleTimeout;
      if (due <= now) {
        const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(idleTimeout).count() / 1000.0;
        char text[64];
        std::snprintf(text, sizeof text, "closed: no request for %g s", seconds);
        Refuse(*c, text);
        closed = true;
      } else {
        next = std::min(next, due);
      }
    }
    if (next == Clock::time_point::max()) return -1;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
  }

  // Connections whose clients already went (a quarvelctl that asked and
  // left) give their place up before a new one is refused.
  void SweepClosed() {
    std::vector<pollfd> fds;
    for (const TConnectionPtr& c : connections) fds.push_back({c->fd, 0, 0});
    if (poll(fds.data(), fds.size(), 0) <= 0) return;
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (fds[i].revents & (POLLHUP | POLLERR)) connections[i]->dead = true;
    for (auto it = connections.begin(); it != connections.end();) {
      if ((*it)->dead) {
        Drop(*it);
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Receive(const TConnectionPtr& c) {
    char chunk[16 * 1024];
    const ssize_t n = recv(c->fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0) {
      c->dead = true;
      return;
    }
    if (n == 0) {
      // Closed for writing only (echo ... | socat): its replies are still sent.
      c->ended = true;
      return;
    }
    c->in.append(chunk, static_cast<std::size_t>(n));
    ProcessInput(c);
  }

  void ProcessInput(const TConnectionPtr& c) {
    while (!c->busy && !c->dead && c->out.size() < kOutHigh) {
      const std::size_t end = c->in.find('\n');
      if (end == std::string::npos ? c->in.size() > kMaxRequestBytes : end > kMaxRequestBytes) {
        Refuse(*c, "request line longer than " + std::to_string(kMaxRequestBytes) + " bytes");
        return;
      }
      if (end == std::string::npos) return;
      std::string text = c->in.substr(0, end);
      c->in.erase(0, end + 1);
      if (!text.empty() && text.back() == '\r') text.pop_back();
      if (text.empty()) continue;
      c->lastActive = Clock::now();
      const json request = json::parse(text, nullptr, false);
      if (request.is_discarded() || !request.is_object()) {
        Refuse(*c, "malformed request: not a JSON object on one line");
        return;
      }
      Handle(c, request);
    }
  }

  void Handle(const TConnectionPtr& c, const json& request) {
    json reply = {{"ok", true}};
    if (const auto id = request.find("id"); id != request.end()) reply["id"] = *id;
    const std::optional<std::string> command = StringField(request, "cmd", "");
    reply["reply"] = command.value_or("");
    const auto fail = [&](const std::string& error) {
      reply["ok"] = false;
      reply["error"] = error;
      c->out += Dump(reply);
    };
    if (!ready.load() && command != "status" && command != "watch") return fail("the service is starting; ask again");
    if (command == "status") {
      reply["status"] = Status();
      c->out += Dump(reply);
    } else if (command == "watch") {
      const auto backlogField = request.find("backlog");
      const bool withBacklog = backlogField != request.end() && backlogField->is_boolean() && backlogField->get<bool>();
      c->out += Dump(reply);
      // The status first, then the recent lines, then the lines as they come.
      c->statusDirty = true;
      std::lock_guard lock(mutex);
      if (!c->watching) {
        if (withBacklog) c->queue.assign(backlog.begin(), backlog.end());
        c->watching = true;
        watchers.push_back(c);
      }
    } else if (command == "read-card" || command == "write-card") {
      const auto encoderField = request.find("encoder");
      long long encoder = 1;
      if (encoderField != request.end()) encoder = encoderField->is_number_integer() ? encoderField->get<long long>() : 0;
      if (encoder < 1 || encoder > EncoderCount())
        return fail("no encoder " + (encoderField != request.end() ? encoderField->dump() : "") + " (encoders: " +
                    (EncoderCount() == 1 ? std::string("1") : "1 to " + std::to_string(EncoderCount())) + ")");
      {
        std::lock_guard lock(mutex);
        if (cardsClosed) return fail(kStopping);
        const TWriteMark mark = command == "write-card" ? EncoderWriteMark(static_cast<int>(encoder)) : TWriteMark{};
        cardJobs.push_back({c, request, reply, mark});
      }
      c->busy = true;
      cardJobsChanged.notify_one();
    } else if (!command) {
      fail("\"cmd\" must be a string");
    } else {
      fail("unknown command \"" + *command + "\" (status, watch, read-card, write-card)");
    }
  }

  // The card thread: one request at a time, whichever connection asked.
  void CardLoop(std::stop_token stop) {
    while (true) {
      TCardJob job;
      {
        std::unique_lock lock(mutex);
        cardJobsChanged.wait(lock, stop, [this] { return !cardJobs.empty(); });
        if (stop.stop_requested()) break;
        job = std::move(cardJobs.front());
        cardJobs.pop_front();
      }
      // Its client left while it waited: nobody to take the card.
      if (job.connection->gone.load()) continue;
      if (RunCardRequest(job, stop)) Answer(job);
    }
    std::deque<TCardJob> left;
    {
      std::lock_guard lock(mutex);
      left.swap(cardJobs);
      cardsClosed = true;
    }
    for (TCardJob& job : left) {
      job.reply["ok"] = false;
      job.reply["error"] = kStopping;
      Answer(job);
    }
    {
      std::lock_guard lock(cardEndMutex);
      cardThreadEnded = true;
    }
    cardEnd.notify_all();
  }

  void Answer(const TCardJob& job) {
    {
      std::lock_guard lock(mutex);
      job.connection->replies.push_back(Dump(job.reply));
    }
    Wake();
  }

  // The encoder exchange takes most of a second: on the card thread, with the encoder claimed.
  // False when its client left while it waited for the encoder (nothing done, nobody to answer).
  static bool RunCardRequest(TCardJob& job, std::stop_token stop) {
    const json& request = job.request;
    json& reply = job.reply;
    const std::string& caller = job.connection->caller;
    try {
      const auto encoderField = request.find("encoder");
      const int encoder = encoderField != request.end() ? encoderField->get<int>() : 1;
      TBaseDoorlock* device = DoorlockForEncoder(encoder);
      const bool read = request["cmd"] == "read-card";
      // The test dialog's write: the typed values, guest "Test", the record store as configured.
      TIssueCard card;
      if (!read) {
        const auto [checkIn, checkOut] = std::pair{FormatStamp(Now() - 1.0 / 24), FormatStamp(Now() + 2.0)};
        const auto building = StringField(request, "building", "00");
        const auto floor = StringField(request, "floor", "01");
        const auto room = StringField(request, "room", "01");
        const auto in = StringField(request, "check_in", checkIn);
        const auto out = StringField(request, "check_out", checkOut);
        const auto copy = request.find("copy");
        if (!building || !floor || !room || !in || !out || (copy != request.end() && !copy->is_boolean())) {
          reply["ok"] = false;
          reply["error"] = "building, floor, room, check_in and check_out are strings, copy is true or false";
          return true;
        }
        card.RoomBuildingCode = *building;
        card.RoomFloorCode = *floor;
        card.RoomNo = *room;
        card.GuestName = kTestGuest;
        card.CheckIn = ParseRequestDateTime(*in);
        card.CheckOut = ParseRequestDateTime(*out);
        card.IsCopy = copy != request.end() && copy->get<bool>();
        card.Encoder = encoder;
      }
      // A write never waits behind another write: it would land on the card just made.
      const std::string who = (read ? "card read by " : "test write by ") + caller;
      const std::optional<TEncoderClaim> claim = read ? ClaimEncoder(encoder, TClaimPriority::Operator, who, stop)
                                                      : ClaimEncoderToWriteAfter(encoder, job.writeMark, who, stop);
      if (!claim) {
        reply["ok"] = false;
        std::string holder = EncoderClaimHolder(encoder);
        if (holder.empty()) holder = "a card was written while this request waited";
        reply["error"] = stop.stop_requested() ? kStopping
                                               : "encoder " + std::to_string(encoder) + " is writing another card (" +
                                                     holder + "): lay the card again and retry";
        return true;
      }
      if (job.connection->gone.load()) return false;
      int64_t cardNo = 0;
      bool done = false;
      if (read) {
        done = device != nullptr && device->ReadCard(cardNo);
        if (!done) reply["error"] = device == nullptr ? "no door lock installed" : "no card read (see the log)";
      } else {
        done = IssueTestCard(card, caller, cardNo);
        if (!done)
          reply["error"] = device == nullptr            ? "no door lock installed"
                           : LastIssueCounterNotSaved() ? "card not written: the card serial counter cannot be saved "
                                                          "(the service's user cannot write its program folder)"
                                                        : "card not written (see the log)";
      }
      reply["ok"] = done;
      reply["card"] = cardNo;
    } catch (const std::exception& e) {
      reply["ok"] = false;
      reply["error"] = e.what();
    }
    return true;
  }

  // Replies, the status and the waiting lines into the connection's output, as far as it takes them.
  void Fill(const TConnectionPtr& c, const std::string& statusEvent) {
    std::vector<std::string> replies;
    {
      std::lock_guard lock(mutex);
      replies.swap(c->replies);
    }
    for (std::string& reply : replies) {
      c->out += reply;
      c->busy = false;
      c->lastActive = Clock::now();
    }
    if (!replies.empty()) ProcessInput(c);
    if (c->dead) return;
    if (c->statusDirty && c->out.size() < kOutHigh) {
      c->out += statusEvent.empty() ? Dump({{"event", "status"}, {"status", Status()}}) : statusEvent;
      c->statusDirty = false;
    }
    if (!c->watching) return;
    std::lock_guard lock(mutex);
    while (c->out.size() < kOutHigh && !c->queue.empty()) {
      c->out += LineEvent(*c->queue.front());
      c->queue.pop_front();
    }
    // Lines missed after the last one queued: said once the queue is through.
    if (c->queue.empty() && c->missed > 0 && c->out.size() < kOutHigh) {
      c->out += LineEvent(TLine{{}, {}, c->missed});
      c->missed = 0;
    }
  }

  void Drop(const TConnectionPtr& c) {
    c->gone.store(true);
    close(c->fd);
    if (!c->watching) return;
    std::lock_guard lock(mutex);
    std::erase(watchers, c);
  }

  void Serve(std::stop_token stop) {
    std::vector<pollfd> fds;
    while (!stop.stop_requested()) {
      bool closed = false;
      int timeout = CloseIdle(closed);
      if (closed) Flush(false);
      fds.clear();
      fds.push_back({wakeFd, POLLIN, 0});
      fds.push_back({listenFd, POLLIN, 0});
      for (const TConnectionPtr& c : connections) {
        short events = 0;
        if (!c->busy && !c->ended && c->out.size() < kOutHigh) events |= POLLIN;
        if (!c->out.empty()) events |= POLLOUT;
        fds.push_back({c->fd, events, 0});
      }
      if (statusPending.load()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(lastStatus + kStatusInterval - Clock::now());
        const int status = static_cast<int>(std::max<long long>(0, left.count()));
        timeout = timeout < 0 ? status : std::min(timeout, status);
      }
      if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        uint64_t count;
        (void)!read(wakeFd, &count, sizeof count);
      }
      // Cleared before the queues are read: a line added from now on wakes again.
      wakePending.store(false);
      const std::size_t polled = fds.size() - 2;
      for (std::size_t i = 0; i < polled; ++i) {
        const short revents = fds[i + 2].revents;
        if (revents & POLLIN) {
          Receive(connections[i]);
        } else if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
          connections[i]->dead = true;
        }
      }
      Flush(false);
      // After Flush dropped the connections that ended: they no longer count.
      if (fds[1].revents & POLLIN) Accept();
    }
    // What is waiting is offered once more before the connections close.
    Flush(true);
  }

  void Flush(bool last) {
    std::string statusEvent;
    if (statusPending.load() && (last || Clock::now() - lastStatus >= kStatusInterval)) {
      statusPending.store(false);
      lastStatus = Clock::now();
      statusEvent = Dump({{"event", "status"}, {"status", Status()}});
      for (const TConnectionPtr& c : connections)
        if (c->watching) c->statusDirty = true;
    }
    for (const TConnectionPtr& c : connections) {
      // Again while the socket takes everything: Fill stops at kOutHigh, and
      // a connection with nothing unsent is not polled for writing.
      while (!c->dead) {
        Fill(c, statusEvent);
        if (c->out.empty()) break;
        Send(*c);
        if (!c->out.empty()) break;
      }
      if (c->ended && !c->busy && !c->watching && c->out.empty()) c->dead = true;
    }
    for (auto it = connections.begin(); it != connections.end();) {
      if ((*it)->dead || last) {
        Drop(*it);
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }
};

TControlServer::TControlServer(std::string programFolder, std::chrono::milliseconds idleTimeout)
    : impl_(std::make_unique<Impl>(std::move(programFolder), idleTimeout)) {}

TControlServer::~TControlServer() {
  Stop();
  // Only now: a thread that took the tap just before Stop may still wake the loop.
  if (impl_->wakeFd >= 0) close(impl_->wakeFd);
}

const std::string& TControlServer::SocketPath() const { return impl_->socketPath; }

bool TControlServer::Start(std::string& error) {
  Impl& s = *impl_;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (s.socketPath.size() >= sizeof address.sun_path) {
    error = s.socketPath + ": path too long for a socket";
    return false;
  }
  std::memcpy(address.sun_path, s.socketPath.c_str(), s.socketPath.size() + 1);
  // A socket left by a service that ended without removing it is taken over; a live one is not.
  struct stat info {};
  if (lstat(s.socketPath.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      error = s.socketPath + " exists and is not a socket";
      return false;
    }
    TControlClient probe;
    std::string reason;
    switch (probe.Connect(s.socketPath, reason)) {
      case TConnectResult::Connected: error = "another quarvel serves " + s.folder; return false;
      case TConnectResult::NoService: unlink(s.socketPath.c_str()); break;
      default: error = reason; return false;
    }
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // Linux makes the socket file with this mode (less the umask): never wider than 0660, not even for a moment.
  if (fd < 0 || fchmod(fd, 0660) != 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      chmod(s.socketPath.c_str(), 0660) != 0 || listen(fd, 64) != 0) {
    error = s.socketPath + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  // Taken at once: the program folder's lock keeps other services of ours from the name meanwhile.
  if (lstat(s.socketPath.c_str(), &info) == 0) {
    s.socketDevice = info.st_dev;
    s.socketInode = info.st_ino;
  }
  s.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.wakeFd < 0) {
    error = std::string("eventfd: ") + std::strerror(errno);
    close(fd);
    s.RemoveSocketFile();
    return false;
  }
  s.listenFd = fd;
  ActivityTap = this;
  s.cardThread = std::jthread([&s](std::stop_token stop) { s.CardLoop(stop); });
  s.loop = std::jthread([&s](std::stop_token stop) { s.Serve(stop); });
  return true;
}

void TControlServer::ModulesReady() { impl_->ready = true; }

void TControlServer::Stop() {
  Impl& s = *impl_;
  if (!s.loop.joinable()) return;
  TActivityTap* self = this;
  ActivityTap.compare_exchange_strong(self, nullptr);
  // The card requests first, while the loop still sends their answers. The
  // one under way uses the door lock, which goes once this returns: past the
  // limit the process ends, as a PMS stop does.
  s.cardThread.request_stop();
  {
    std::unique_lock lock(s.cardEndMutex);
    if (!s.cardEnd.wait_for(lock, kStopLimit, [&s] { return s.cardThreadEnded; })) {
      const auto seconds = static_cast<long long>(kStopLimit.count());
      WriteLine("控制套接字的卡操作在停止" + std::to_string(seconds) + "秒后仍未结束，程序退出");
      std::fprintf(stderr,
                   "quarvel: a card request from the control socket still running %lld s after the stop; exiting "
                   "with status %d\n",
                   seconds, kStopTimeoutExitStatus);
      std::fflush(nullptr);
      // No destructors: they would free what the stuck thread still uses.
      std::_Exit(kStopTimeoutExitStatus);
    }
  }
  s.cardThread.join();
  s.loop.request_stop();
  const uint64_t one = 1;
  (void)!write(s.wakeFd, &one, sizeof one);
  s.loop.join();
  close(s.listenFd);
  s.listenFd = -1;
  s.RemoveSocketFile();
}

void TControlServer::Activity(const std::string& text) {
  auto line = std::make_shared<TLine>(TLine{std::chrono::system_clock::now(), ActivityText(text, kMaxLineBytes)});
  bool watched;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->backlog.push_back(line);
    if (impl_->backlog.size() > kBacklogLines) impl_->backlog.pop_front();
    watched = !impl_->watchers.empty();
    for (const TConnectionPtr& c : impl_->watchers) {
      if (c->queue.size() >= kWatcherQueueLines) {
        ++c->missed;
        continue;
      }
      // The lines it missed stand before the next one it gets.
      if (c->missed > 0) {
        c->queue.push_back(std::make_shared<TLine>(TLine{{}, {}, c->missed}));
        c->missed = 0;
      }
      c->queue.push_back(line);
    }
  }
  if (watched) impl_->Wake();
}

void TControlServer::StatusChanged() {
  if (!impl_->statusPending.exchange(true)) impl_->Wake();
}
