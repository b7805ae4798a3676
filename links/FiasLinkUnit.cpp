/*
 * Keeps a TCP connection open to the PMS, opens the FIAS link over it and answers the key records
 * that arrive. One link thread connects, cuts the received bytes into records, steps through the
 * link phases and runs the start and alive timers; after a loss it pauses and connects again.
 * Requests that need an encoder run on threads of their own, so a slow card exchange does not hold
 * up reading. Link thread and request threads send through one path, where sendMutex_ guards the
 * socket, the connection number and the time of the last send, while requestsMutex_ guards the
 * list of request threads.
 */
#include "FiasLinkUnit.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "FiasKeyServiceUnit.h"
#include "GlobalUnit.h"
#include "OperatorStatusUnit.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 5s;
constexpr auto kSendTimeout = 5s;
constexpr auto kTick = 200ms;  // how soon the link thread sees a stop or a timer
// A PMS side that says nothing this long after the connection is made does not
// start the link itself: we start it.
constexpr auto kStartWait = 3s;
// The pause doubles after each failed attempt up to the longest: 1, 2, 4, 8, 16, then 30 seconds.
constexpr auto kFirstPause = 1s;
constexpr auto kLongestPause = 30s;
constexpr std::size_t kReadChunk = 4096;

// Dropped bytes as the log can show them: printable ones as they are, the rest as <XX>.
std::string Escaped(const std::string& bytes) {
  std::string out;
  for (const char c : bytes.substr(0, 64)) {
    // Without the cast a byte such as 0xB7 would be negative where char is signed, and %02X would
    // print it sign-extended.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) {
      out += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "<%02X>", u);
      out += hex;
    }
  }
  if (bytes.size() > 64) out += "...";
  return out;
}

// A connected socket to host:port, or -1 with `reason`; gives up at once on a stop.
int Connect(const std::string& host, int port, std::stop_token stop, std::string& reason) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    reason = std::string("cannot resolve ") + host + ": " + gai_strerror(rc);
    return -1;
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
  reason = "no address";
  // One deadline for all addresses of the host: when the first uses up the 5 seconds, a later one
  // succeeds only if its connect completes at once.
  const auto deadline = Clock::now() + kConnectTimeout;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once with EINPROGRESS and the wait below can look
    // for a stop every 200 ms.
    const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      reason = std::strerror(errno);
      continue;
    }
    int err = 0;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        // Counts as timed out until poll reports the socket; SO_ERROR then replaces this with 0
        // for a connection made, or with the error that ended the attempt.
        err = ETIMEDOUT;
        while (!stop.stop_requested() && Clock::now() < deadline) {
          pollfd p{fd, POLLOUT, 0};
          if (poll(&p, 1, static_cast<int>(kTick.count())) > 0) {
            socklen_t len = sizeof err;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            break;
          }
        }
      }
    }
    if (err == 0) {
      // Blocking again from here on, so that the send timeout below takes effect: a PMS that stops
      // reading holds a sender for about 5 seconds per send call, not for ever.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      timeval tv{static_cast<time_t>(kSendTimeout.count()), 0};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      return fd;
    }
    close(fd);
    reason = std::strerror(err);
    if (stop.stop_requested()) break;
  }
  return -1;
}

// FL is the two-character field ids run together without a separator: "KCRNWSG#DATI" names KC, RN,
// WS, G#, DA and TI.
TFiasRecord LinkRecord(const char* type, const char* fields) {
  TFiasRecord r;
  r.Type = "LR";
  r.Add("RI", type).Add("FL", fields);
  return r;
}

TFiasRecord Dated(const char* type) {
  TFiasRecord r;
  r.Type = type;
  r.Add("DA", FiasDate()).Add("TI", FiasTime());
  return r;
}

}  // namespace

// peer_ is built from the member, since the parameter has been moved from by then; options_ must
// therefore stay declared before peer_ in the class.
TFiasLink::TFiasLink(TFiasOptions options, TRoomMap rooms)
    : options_(std::move(options)),
      rooms_(std::move(rooms)),
      peer_(options_.Host + ":" + std::to_string(options_.Port)) {}

// Harmless after an explicit Stop: the thread is no longer joinable, the request list is empty and
// the socket is already marked closed.
TFiasLink::~TFiasLink() { Stop(); }

void TFiasLink::Start() {
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void TFiasLink::Stop() {
  // The link thread goes first, as it is the one that starts requests; only then is the list of
  // them final. Requests still running are waited for, but their answers find the connection
  // closed and are only logged.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  ReapRequests(true);
  CloseConnection();
}

void TFiasLink::SetState(TFiasLinkState state, const std::string& text, const std::string& reason) {
  SetFiasLinkState(state, peer_, reason);
  WriteNotice(text);
}

void TFiasLink::Run(std::stop_token stop) {
  const std::string& where = peer_;
  auto pause = std::chrono::duration_cast<std::chrono::seconds>(kFirstPause);
  std::string lastDown;
  std::mutex waitMutex;
  std::condition_variable_any wait;
  while (!stop.stop_requested()) {
    // While it fails for the same reason, say so once, not at every attempt.
    if (lastDown.empty()) SetState(TFiasLinkState::Connecting, "FIAS链路：正在连接 " + where);
    bool connected = false, alive = false;
    const std::string reason = Serve(stop, connected, alive);
    if (stop.stop_requested()) break;
    if (connected) lastDown.clear();
    // Only a link that came alive resets the pause. A PMS side that accepts the connection and
    // drops it before LA is still retried at growing intervals.
    if (alive) pause = std::chrono::duration_cast<std::chrono::seconds>(kFirstPause);
    if (reason != lastDown) SetState(TFiasLinkState::Down, "FIAS链路：已断开（" + reason + "），重连中", reason);
    lastDown = reason;
    std::unique_lock lock(waitMutex);
    // The predicate stays false, so the wait ends only when the pause is over or a stop is
    // requested.
    wait.wait_for(lock, stop, pause, [] { return false; });
    pause = std::min(pause * 2, std::chrono::duration_cast<std::chrono::seconds>(kLongestPause));
  }
  CloseConnection();
  SetState(TFiasLinkState::Down, "FIAS链路：已停止", "stopped");
}

std::string TFiasLink::Serve(std::stop_token stop, bool& connected, bool& alive) {
  const std::string& where = peer_;
  std::string reason;
  const int fd = Connect(options_.Host, options_.Port, stop, reason);
  if (fd < 0) return reason;
  connected = true;
  {
    std::lock_guard lock(sendMutex_);
    fd_ = fd;
    // A new number for each connection: a request begun on an earlier one still holds the old
    // number, and SendOn then refuses its answer.
    ++connection_;
    lastSent_ = Clock::now();
  }
  SetState(TFiasLinkState::Starting, "FIAS链路：已连接 " + where + "，等待链路启动");

  TFiasFramer framer;
  // AwaitingStart goes to Starting on the PMS's LS or our own timer, and Starting to Alive on LA.
  // LE leads to Ended from any phase, and a later LS back to Starting.
  TPhase phase = TPhase::AwaitingStart;
  const auto connectedAt = Clock::now();
  auto lastReceived = connectedAt, startSent = connectedAt, checkSent = connectedAt;
  bool checkPending = false;
  // Bytes outside frames, said once per run (at the next record, or when the connection ends).
  std::string dropped;
  std::size_t droppedCount = 0;
  const auto sayDropped = [&]() {
    if (droppedCount == 0) return;
    WriteLine("FIAS丢弃帧外字节(" + std::to_string(droppedCount) + "): " + Escaped(dropped));
    dropped.clear();
    droppedCount = 0;
  };
  const auto lost = [&](const std::string& why) {
    sayDropped();
    CloseConnection();
    return why;
  };
  const auto startLink = [&]() {
    SetState(TFiasLinkState::Starting, "FIAS链路：链路启动 " + where);
    phase = TPhase::Starting;
    startSent = Clock::now();
    return SendLinkDescription(reason);
  };

  while (!stop.stop_requested()) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(kTick.count()));
    // An interrupted poll is no loss: it falls through to the timers below like a tick without
    // data.
    if (ready < 0 && errno != EINTR) return lost(std::strerror(errno));
    if (ready > 0) {
      char chunk[kReadChunk];
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n == 0) return lost("PMS closed the connection");
      if (n < 0 && errno != EINTR && errno != EAGAIN) return lost(std::strerror(errno));
      if (n > 0) framer.Append(std::string_view(chunk, static_cast<std::size_t>(n)));
      std::string bytes;
      // One read may hold several records or only part of one, so everything complete is taken
      // before the timers are looked at; the framer keeps the rest.
      for (TFiasFramer::TResult r; (r = framer.Next(bytes)) != TFiasFramer::TResult::NeedMore;) {
        if (r == TFiasFramer::TResult::Dropped) {
          // Only a sample is kept for the log while the count covers everything: with 50 bytes
          // held, a further run of 200 adds 64, and the log shows the first 64 of those 114.
          if (dropped.size() < 64) dropped += bytes.substr(0, 64);
          droppedCount += bytes.size();
          continue;
        }
        sayDropped();
        WriteLine("FIAS收到: " + FiasRecordLogText(bytes, options_.Encoding));
        // Any framed record proves the PMS side is there, even one that does not parse, so it also
        // settles a pending alive check.
        lastReceived = Clock::now();
        checkPending = false;
        std::string error;
        // Split on the raw bytes first, decoded value by value after.
        std::optional<TFiasRecord> record = ParseFiasRecord(bytes, error);
        if (!record) {
          WriteLine("FIAS记录无法解析（" + error + "）");
          // A key record that did not read still gets its answer, or the clerk waits for ever.
          const std::string type = bytes.substr(0, 2);
          if ((type == "KR" || type == "KD" || type == "KZ") && phase == TPhase::Alive &&
              !Send(AnswerUnreadable(DecodeFiasRecord(SalvageFiasRecord(bytes), options_.Encoding), error), reason))
            return lost(reason);
          continue;
        }
        record = DecodeFiasRecord(*record, options_.Encoding);
        if (record->Type == "LS") {
          if (!startLink()) return lost(reason);
        } else if (record->Type == "LA") {
          // In the Alive phase an LA is merely the reply to our check and changes nothing more;
          // before a link start it is ignored.
          if (phase == TPhase::Starting) {
            phase = TPhase::Alive;
            alive = true;
            SetState(TFiasLinkState::Alive, "FIAS链路：已连通 " + where);
          }
        } else if (record->Type == "LE") {
          // Ended in order: the connection stays and the PMS side starts the link again with LS.
          if (phase != TPhase::Ended)
            SetState(TFiasLinkState::Ended, "FIAS链路：PMS 已结束链路（LE），等待链路启动 " + where);
          phase = TPhase::Ended;
        } else if (record->Type == "KR" || record->Type == "KD" || record->Type == "KZ") {
          if (phase != TPhase::Alive) {
            WriteLine("FIAS链路未启动，记录未处理: " + record->Type);
            continue;
          }
          Dispatch(*record, stop);
        } else {
          WriteLine("FIAS记录类型 " + record->Type + " 不处理");
        }
      }
    }

    const auto now = Clock::now();
    if (phase == TPhase::AwaitingStart && now - connectedAt >= kStartWait) {
      if (!startLink()) return lost(reason);
    } else if (phase == TPhase::Starting && now - startSent >= options_.AliveTimeout) {
      return lost("no LA to the link start");
    } else if (phase == TPhase::Alive || phase == TPhase::Ended) {
      std::chrono::steady_clock::time_point sent;
      {
        std::lock_guard lock(sendMutex_);
        sent = lastSent_;
      }
      // Idle time counts from the later of the last receipt and the last send. With an interval of
      // 60 s, a record received at 100 s and one sent at 130 s, the check goes out at 190 s.
      if (!checkPending && now - std::max(lastReceived, sent) >= options_.AliveInterval) {
        if (!Send(Dated("LS"), reason)) return lost(reason);
        checkPending = true;
        checkSent = now;
      } else if (checkPending && now - checkSent >= options_.AliveTimeout) {
        return lost("no answer to the alive check");
      }
    }
  }
  sayDropped();
  CloseConnection();
  return {};
}

// LD first, then one LR per record type with its fields, and LA last to close the description. The
// && chain stops at the first record that cannot be sent.
bool TFiasLink::SendLinkDescription(std::string& reason) {
  TFiasRecord ld = Dated("LD");
  ld.Add("V#", kVersion).Add("IF", "DL");
  return Send(ld, reason) && Send(LinkRecord("KR", "KCKTRNWSGAGDDTG#GNK#DATIKOSI"), reason) &&
         Send(LinkRecord("KD", "KCRNWSG#DATI"), reason) &&
         Send(LinkRecord("KZ", "ASCTKCWSRNGNGDDTG#DATI"), reason) &&
         Send(LinkRecord("KA", "ASCTKCWSG#DATI"), reason) && Send(Dated("LA"), reason);
}

bool TFiasLink::Send(const TFiasRecord& record, std::string& reason) {
  std::uint64_t connection;
  {
    std::lock_guard lock(sendMutex_);
    connection = connection_;
  }
  if (SendOn(connection, record)) return true;
  reason = "cannot send";
  return false;
}

bool TFiasLink::SendOn(std::uint64_t connection, const TFiasRecord& record) {
  const std::string text = FormatFiasRecord(record);
  // Held until the whole frame is out, so that records of different threads cannot mix on the wire
  // and the socket cannot be closed or replaced halfway.
  std::lock_guard lock(sendMutex_);
  if (fd_ < 0 || connection != connection_) {
    WriteLine("FIAS链路已断开，未发送: " + text);
    return false;
  }
  WriteLine("FIAS发送: " + text);
  std::vector<std::string> changed;
  const std::string bytes = kStx + EncodeFiasRecord(record, options_.Encoding, &changed) + kEtx;
  for (const std::string& value : changed)
    WriteLine("FIAS字段 " + value + " 在 " + options_.Encoding + " 中含分隔字节，相应字符以?发送");
  std::size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the frame, hence the loop. MSG_NOSIGNAL turns a connection closed
    // by the PMS into an error return; SIGPIPE would by default end the program.
    const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      WriteLine(std::string("FIAS发送失败: ") + std::strerror(errno));
      shutdown(fd_, SHUT_RDWR);  // the link thread sees the loss at its next read
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  lastSent_ = Clock::now();
  return true;
}

void TFiasLink::CloseConnection() {
  std::lock_guard lock(sendMutex_);
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void TFiasLink::Dispatch(const TFiasRecord& record, std::stop_token) {
  std::uint64_t connection;
  {
    std::lock_guard lock(sendMutex_);
    connection = connection_;
  }
  // A KD needs no encoder, so it is answered right here on the link thread.
  if (record.Type == "KD") {
    SendOn(connection, AnswerKeyDelete(record));
    return;
  }
  const std::optional<int> encoder = RequestEncoder(record);
  if (!encoder) {
    WriteLine("FIAS编码器 " + record.Value("KC") + " 不存在");
    SendOn(connection, AnswerUnknownEncoder(record));
    return;
  }
  // Finished threads leave the list first, so that they do not count against kMaxRequests below.
  ReapRequests(false);
  // Claimed here, in the order the records came, so that of two requests in
  // one read the first makes its key and the second is told at once.
  std::optional<TEncoderClaim> claim = TryClaimEncoder(*encoder, "FIAS " + record.Type + " WS" + record.Value("WS"));
  if (!claim) {
    WriteLine("FIAS编码器 " + std::to_string(*encoder) + " 忙（" + EncoderClaimHolder(*encoder) + "），回答BY");
    SendOn(connection, AnswerBusy(record));
    return;
  }
  // Held until the thread is stored in its slot: a request that finishes at once has to wait for
  // this lock before it can set done, so no slot is reaped half filled. SendOn below takes
  // sendMutex_ under it, so code holding sendMutex_ must not take requestsMutex_.
  std::lock_guard lock(requestsMutex_);
  if (requests_.size() >= kMaxRequests) {
    SendOn(connection, AnswerBusy(record));
    return;
  }
  // The thread keeps a reference to its slot, which a std::list leaves valid while other entries
  // come and go.
  TRequestThread& slot = requests_.emplace_back();
  slot.thread = std::jthread([this, &slot, record, held = std::move(*claim), connection]() mutable {
    HandleRequest(record, std::move(held), connection);
    std::lock_guard done(requestsMutex_);
    slot.done = true;
  });
}

void TFiasLink::HandleRequest(const TFiasRecord& record, TEncoderClaim claim, std::uint64_t connection) {
  const TFiasRecord answer =
      record.Type == "KR" ? AnswerKeyRequest(record, options_, rooms_) : AnswerKeyRead(record, rooms_);
  // Free before the answer goes out: a PMS that sends the next request on our
  // answer must find the encoder free.
  claim.Release();
  SendOn(connection, answer);
}

void TFiasLink::ReapRequests(bool all) {
  std::list<TRequestThread> finished;
  {
    std::lock_guard lock(requestsMutex_);
    for (auto it = requests_.begin(); it != requests_.end();) {
      if (all || it->done) {
        it->thread.request_stop();
        auto next = std::next(it);
        // splice moves the node itself, so the slot a running thread refers to stays at its
        // address. The next iterator is taken beforehand, because afterwards this one walks the
        // other list.
        finished.splice(finished.end(), requests_, it);
        it = next;
      } else {
        ++it;
      }
    }
  }
  // Joined outside the lock: a finishing thread takes it to say it is done.
  finished.clear();
}

std::unique_ptr<TFiasLink> StartFiasLink(const std::string& programFolder) {
  // The folder is joined to the file name as it is, so it has to end with a slash.
  TFiasOptions options = LoadFiasOptions(programFolder + "Option.ini");
  for (const std::string& problem : options.Problems) WriteNotice("FIAS链路设置：" + problem);
  if (options.Host.empty()) return nullptr;
  TRoomMap rooms;
  if (!options.RoomMap.empty()) {
    const std::string path = options.RoomMap[0] == '/' ? options.RoomMap : programFolder + options.RoomMap;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      WriteNotice("FIAS房间对照表 " + path + " 无法读取：" + std::strerror(errno) + "（房间号按默认规则换算）");
    } else {
      const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      std::vector<std::string> problems;
      rooms = TRoomMap::Parse(text, problems);
      for (const std::string& problem : problems) WriteNotice("FIAS房间对照表 " + path + " " + problem);
      WriteLine("FIAS房间对照表 " + path + "：" + std::to_string(rooms.Size()) + " 间");
    }
  }
  // On the heap because the link thread holds the object's address: the caller may pass the
  // pointer on, and destroying the object stops the link.
  auto link = std::make_unique<TFiasLink>(std::move(options), std::move(rooms));
  link->Start();
  return link;
}
