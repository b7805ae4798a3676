// encoder-sim: a card encoder on a pseudo-terminal, driven from standard input.
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>

#include "Encoder.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using encoder_sim::Bytes;

// Bytes of one request come together on a pseudo-terminal and about 2 ms
// apart on a real line; a longer pause ends a short request.
constexpr auto kFrameGap = 100ms;
// While no one holds the terminal open the master only reports a hang-up.
constexpr auto kHangupPause = 20ms;
// A flood: this many bytes this often, far more than any answer.
constexpr auto kFloodTick = 10ms;
// 256 bytes every 10 ms make 25,600 bytes a second.
constexpr std::size_t kFloodChunk = 256;

const char kUsage[] =
    "usage: encoder-sim [--link PATH | --tcp [HOST:]PORT] [--delay MS] [--trace FILE]\n"
    "\n"
    "A door lock card encoder on a pseudo-terminal, or behind a serial device server.\n"
    "  --link PATH   create the symbolic link PATH to the terminal (replaces an old link)\n"
    "  --tcp [HOST:]PORT  be an encoder on a serial device server instead: accept one TCP\n"
    "                connection at a time on HOST (default 127.0.0.1) and PORT (0: any\n"
    "                free port); a new connection replaces the one before\n"
    "  --delay MS    answer this long after a request (default 50)\n"
    "  --trace FILE  write the frame trace to FILE instead of standard output\n"
    "  --version     print the version\n"
    "  --help        show this text\n"
    "\n"
    "Prints \"ready PATH\" once the terminal can be opened (\"ready tcp://HOST:PORT\" with --tcp). Every request is traced as\n"
    "\"rx\" and its hex bytes, a refused one then as \"reject\" and the reason (length N,\n"
    "markers, crc, command XX), every answer as \"tx\" and its hex bytes.\n"
    "\n"
    "Commands on standard input, one a line, each answered by one line \"ok ...\" or \"error ...\":\n"
    "  blank           place a blank card\n"
    "  foreign         place a card of another system\n"
    "  card XX XX XX   place a guest card with these serial bytes (hex)\n"
    "  remove          take the card away\n"
    "  late [MS]       answer the next request after MS (default 1200)\n"
    "  length N        cut or pad (with zeros) the next answer to N bytes\n"
    "  answer XX ...   give these bytes as the next answer\n"
    "  silent          do not answer the next request\n"
    "  delay MS        answer delay from now on\n"
    "  drop            close the TCP connection (--tcp), as a device server that restarts\n"
    "  flood           send bytes without end (about 25 KB a second), as a broken line\n"
    "  calm            stop the flood\n"
    "  quit            end (so do SIGINT and SIGTERM; the link is removed)\n"
    "\n"
    "A card written with a type 1 write keeps its block; reading it gives the block's\n"
    "serial bytes back at answer bytes 15 to 17. With no card a write answers 0x39,\n"
    "a card of another system answers 0x27; a read then answers those 3 bytes only.\n";

// The handler only sets this flag, which is all that is needed: Run tests it on each turn of its
// loop.
volatile sig_atomic_t stopSignal = 0;
void OnStopSignal(int) { stopSignal = 1; }

struct Options {
  std::string link;
  std::string tcp;
  std::string trace;
  long delayMs = encoder_sim::kDefaultDelay.count();
};

// False means a usage error, for which main prints the usage and returns 2. Help and version end
// the process right here; every other option takes the next argument as its value.
bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (arg == "--version") {
      std::printf("encoder-sim %s\n", QUARVEL_VERSION);
      std::exit(0);
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (arg == "--link") {
      options.link = value;
    } else if (arg == "--tcp") {
      options.tcp = value;
    } else if (arg == "--trace") {
      options.trace = value;
    } else if (arg == "--delay") {
      char* end = nullptr;
      options.delayMs = std::strtol(value.c_str(), &end, 10);
      // Text after the number is refused through *end. A number too large for a long comes back
      // from strtol at its limit and fails the range check.
      if (value.empty() || *end != '\0' || options.delayMs < 0 || options.delayMs > 60000) return false;
    } else {
      return false;
    }
  }
  // The link would point to a terminal, which does not exist with --tcp, so the two exclude each
  // other.
  return options.link.empty() || options.tcp.empty();
}

// Flushes each line, so a program that reads through a pipe sees it at once and not when the
// buffer fills.
void WriteLine(FILE* out, const std::string& line) {
  std::fprintf(out, "%s\n", line.c_str());
  std::fflush(out);
}

// Swaps the link in with a rename, so a reader never sees it missing; a file
// that is not a link is left alone.
bool MakeLink(const std::string& link, const std::string& target) {
  // lstat looks at the link itself and not at its target, so a link whose terminal is gone can be
  // replaced too.
  struct stat info {};
  if (lstat(link.c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) {
    std::fprintf(stderr, "encoder-sim: %s exists and is not a symbolic link\n", link.c_str());
    return false;
  }
  // Lies beside the final name, which keeps the rename within one directory; the process id keeps
  // two simulators apart.
  const std::string temporary = link + ".new" + std::to_string(getpid());
  // symlink fails on an existing name, so a leftover with the same process id has to go first.
  unlink(temporary.c_str());
  if (symlink(target.c_str(), temporary.c_str()) != 0 || rename(temporary.c_str(), link.c_str()) != 0) {
    std::fprintf(stderr, "encoder-sim: cannot create %s: %s\n", link.c_str(), std::strerror(errno));
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

// Compares the link's text with our own terminal name before it deletes anything; a link that
// cannot be read is left as it is.
void RemoveLink(const std::string& link, const std::string& target) {
  char pointsTo[4096];
  // readlink adds no terminating zero, so one byte is kept free for it.
  const ssize_t n = readlink(link.c_str(), pointsTo, sizeof pointsTo - 1);
  if (n < 0) return;
  pointsTo[n] = '\0';
  if (target == pointsTo) unlink(link.c_str());  // a newer simulator may own it by now
}

// Listens on "[HOST:]PORT" (HOST an IPv4 address, default loopback); the socket,
// or -1 after saying why. `where` gets the tcp:// name a driver opens.
int Listen(const std::string& text, std::string& where) {
  std::string host = "127.0.0.1";
  std::string port = text;
  if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  char* end = nullptr;
  const long number = std::strtol(port.c_str(), &end, 10);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // inet_pton takes only a numeric address, so a name such as localhost ends here as well.
  if (port.empty() || *end != '\0' || number < 0 || number > 65535 || inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    std::fprintf(stderr, "encoder-sim: --tcp wants [HOST:]PORT with an IPv4 HOST, not %s\n", text.c_str());
    return -1;
  }
  address.sin_port = htons(static_cast<uint16_t>(number));
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  // Lets a restarted simulator bind its port again while old connections still linger in
  // TIME_WAIT.
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  socklen_t length = sizeof address;
  // getsockname puts the real port into address. With port 0 the system chooses one, and only this
  // tells which to print.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::fprintf(stderr, "encoder-sim: cannot listen on %s: %s\n", text.c_str(), std::strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  where = "tcp://" + host + ":" + std::to_string(ntohs(address.sin_port));
  return fd;
}

// An answer that waits for its time; the delay is turned into a fixed point in time when the
// request is handled.
struct PendingAnswer {
  Clock::time_point due;
  Bytes bytes;
};

// Joins the Encoder to the outside in one thread: bytes from the master or the connection are cut
// into requests, the answers wait in pending_, and command lines steer both. Run is the only loop,
// and its wait is as long as the nearest deadline allows.
class Simulator {
 public:
  // Stop signals stay blocked except inside ppoll, so none slips in between
  // the check and the wait.
  // `listener` >= 0: a device server's encoder, `master` then -1 until a connection comes.
  Simulator(int master, int listener, FILE* trace, std::chrono::milliseconds delay, const sigset_t& waitMask)
      : master_(master), listener_(listener), trace_(trace), encoder_(delay), waitMask_(waitMask) {}
  // Closes only an accepted connection; the terminal master and the listener belong to main.
  ~Simulator() { DropConnection(); }

  // Gives 0 after a stop signal or quit, and 1 when the wait itself fails.
  int Run() {
    bool inputOpen = true;
    std::string lineBuffer;
    while (!stopSignal && !encoder_.QuitRequested()) {
      // poll skips a negative descriptor and reports nothing for it. That switches off the master
      // slot without a connection, standard input after its end, and the listener in terminal
      // mode.
      pollfd fds[3] = {{master_, POLLIN, 0}, {inputOpen ? 0 : -1, POLLIN, 0}, {listener_, POLLIN, 0}};
      // Puts waitMask_ in place for the wait alone. A stop signal that came earlier is still
      // pending and interrupts the wait at once.
      const int ready = ppoll(fds, 3, Timeout(), &waitMask_);
      // EINTR falls through: the blocks for ready descriptors are skipped and the loop condition
      // sees the stop flag.
      if (ready < 0 && errno != EINTR) {
        std::perror("encoder-sim: poll");
        return 1;
      }
      // Input is looked at before a hang-up, so bytes that the peer sent just before closing are
      // still read.
      if (ready > 0 && (fds[0].revents & POLLIN)) ReadMaster();
      else if (ready > 0 && (fds[0].revents & (POLLHUP | POLLERR))) Hangup();
      if (ready > 0 && (fds[1].revents & (POLLIN | POLLHUP))) inputOpen = ReadInput(lineBuffer);
      // Comes after ReadMaster, so requests that the old connection has already delivered are
      // traced before a new one replaces it.
      if (ready > 0 && (fds[2].revents & POLLIN)) Accept();
      // These run on every turn, also after a timeout, because their deadlines are what ended the
      // wait.
      EndShortRequest();
      SendDueAnswers();
      Flood();
    }
    return 0;
  }

 private:
  // Until the next answer is due or a short request ends; null: no limit.
  const timespec* Timeout() {
    // The maximum stands for "no deadline" and becomes the null that makes ppoll wait without
    // limit.
    auto next = Clock::time_point::max();
    for (const auto& a : pending_) next = std::min(next, a.due);
    if (!received_.empty()) next = std::min(next, lastByte_ + kFrameGap);
    if (flooding_) next = std::min(next, nextFlood_);
    if (next == Clock::time_point::max()) return nullptr;
    // A deadline already past gives a zero wait; ppoll refuses a negative one.
    const auto left = std::max<Clock::duration>(Clock::duration::zero(), next - Clock::now());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    // 1.2 s becomes 1 second and 200,000,000 nanoseconds. The result is a member so that the
    // returned pointer stays valid during ppoll.
    timeout_.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    timeout_.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return &timeout_;
  }

  bool OverTcp() const { return listener_ >= 0; }

  // A device server serves one client: the newest connection wins.
  void Accept() {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // Only after a successful accept, so a failed one leaves the present connection alone.
    DropConnection();
    const int on = 1;
    // Sends a short answer at once instead of letting TCP hold it back to join it with later
    // bytes, which would blur the simulated delay.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    master_ = fd;
    WriteLine(trace_, "connected");
  }

  // Does nothing in terminal mode or without a connection, so it may be called twice. The card and
  // the encoder's faults survive it.
  void DropConnection() {
    if (!OverTcp() || master_ < 0) return;
    close(master_);
    master_ = -1;
    // Half a request and waiting answers belong to the old connection and must not reach the next
    // one.
    received_.clear();
    pending_.clear();
  }

  void Hangup() {
    if (OverTcp()) {
      DropConnection();
      WriteLine(trace_, "disconnected");
      return;
    }
    // The hang-up is reported again on the very next poll; without this pause the loop would spin.
    std::this_thread::sleep_for(kHangupPause);
  }

  void ReadMaster() {
    uint8_t chunk[512];
    const ssize_t n = read(master_, chunk, sizeof chunk);
    if (n <= 0 && OverTcp()) {
      // 0 is the peer's orderly close, and a lasting error counts the same; EAGAIN and EINTR only
      // mean to try again later.
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) Hangup();
      return;
    }
    if (n <= 0) {
      // EIO while no slave is open: the peer closed the terminal; wait for the next one.
      if (n < 0 && errno != EAGAIN && errno != EINTR) std::this_thread::sleep_for(kHangupPause);
      return;
    }
    received_.insert(received_.end(), chunk, chunk + n);
    lastByte_ = Clock::now();
    // Cuts by count alone and does not search for a start marker. 65 bytes give two requests, and
    // the 5 left wait for more bytes or for the gap to run out.
    while (received_.size() >= encoder_sim::kFrameSize) {
      Bytes request(received_.begin(), received_.begin() + encoder_sim::kFrameSize);
      received_.erase(received_.begin(), received_.begin() + encoder_sim::kFrameSize);
      Handle(request);
    }
  }

  // ReadMaster has taken out all full frames, so what is left here is shorter than one. Request
  // then refuses it by its length, as "length 5" for 5 bytes.
  void EndShortRequest() {
    if (received_.empty() || Clock::now() - lastByte_ < kFrameGap) return;
    Bytes request(received_.begin(), received_.end());
    received_.clear();
    Handle(request);
  }

  // The delay counts from here, when the request is complete, and not from its first byte.
  void Handle(const Bytes& request) {
    WriteLine(trace_, "rx " + encoder_sim::Hex(request));
    const encoder_sim::Outcome outcome = encoder_.Request(request);
    if (!outcome.rejected.empty()) {
      WriteLine(trace_, "reject " + outcome.rejected);
      return;
    }
    // Empty bytes mean silence: nothing is queued, so no "tx" line follows.
    if (!outcome.answer.bytes.empty())
      pending_.push_back({Clock::now() + outcome.answer.delay, outcome.answer.bytes});
  }

  void SendDueAnswers() {
    const auto now = Clock::now();
    // A later request can overtake: with "late 1200" on the first and 50 ms on the second, the
    // second is answered first. Answers due at the same moment keep the order of their requests.
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const PendingAnswer& a, const PendingAnswer& b) { return a.due < b.due; });
    while (master_ >= 0 && !pending_.empty() && pending_.front().due <= now) {
      const Bytes& bytes = pending_.front().bytes;
      std::size_t sent = 0;
      // A write may take only part of the bytes, so this goes on from where it stopped.
      while (sent < bytes.size()) {
        const ssize_t n = write(master_, bytes.data() + sent, bytes.size() - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      WriteLine(trace_, "tx " + encoder_sim::Hex(bytes));
      // Has to come last, since bytes refers into the element that this removes.
      pending_.pop_front();
    }
  }

  // Whatever fits without waiting: the reader may not keep up.
  void Flood() {
    if (!flooding_ || master_ < 0 || Clock::now() < nextFlood_) return;
    // Counts from now and not from the missed time, so a stalled loop does not catch up with a
    // burst.
    nextFlood_ = Clock::now() + kFloodTick;
    uint8_t chunk[kFloodChunk];
    std::memset(chunk, 0x55, sizeof chunk);
    // Non-blocking for this one write only. The old flags come back below, because SendDueAnswers
    // relies on a write that waits.
    const int flags = fcntl(master_, F_GETFL);
    fcntl(master_, F_SETFL, flags | O_NONBLOCK);
    const ssize_t n = OverTcp() ? send(master_, chunk, sizeof chunk, MSG_NOSIGNAL) : write(master_, chunk, sizeof chunk);
    fcntl(master_, F_SETFL, flags);
    // Counts what was really taken, for the reply to "calm".
    if (n > 0) flooded_ += static_cast<std::size_t>(n);
  }

  // False once standard input has ended; the simulator keeps serving.
  bool ReadInput(std::string& buffer) {
    char chunk[512];
    const ssize_t n = read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) return true;
    // The end of input closes this source for good: Run stops polling it, as it would otherwise
    // report ready on every turn.
    if (n <= 0) return false;
    // One read can end in the middle of a line; the rest stays in the buffer for the next call.
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      // Accepts lines that end in CR LF.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // A blank line gets no reply, so whoever counts replies must not count it.
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      // Flood, calm and drop act on the line itself, which the Encoder knows nothing of, so they
      // are caught before Command.
      if (line == "flood" || line == "calm") {
        flooding_ = line == "flood";
        nextFlood_ = Clock::now();
        WriteLine(stdout, flooding_ ? "ok flooding" : "ok calm after " + std::to_string(flooded_) + " bytes");
        // Cleared by "flood" too, so each run is counted from zero.
        flooded_ = 0;
        continue;
      }
      if (line == "drop") {
        if (!OverTcp()) {
          WriteLine(stdout, "error drop needs --tcp");
          continue;
        }
        DropConnection();
        WriteLine(stdout, "ok dropped");
        continue;
      }
      WriteLine(stdout, encoder_.Command(line));
      // Lines after "quit" in the same read are not carried out.
      if (encoder_.QuitRequested()) break;
    }
    return true;
  }

  // The terminal's master for the whole run, or with a listener the current connection, -1 while
  // there is none.
  int master_;
  int listener_;
  FILE* trace_;
  encoder_sim::Encoder encoder_;
  // Bytes not yet cut into a request; fewer than one frame once ReadMaster returns.
  Bytes received_;
  Clock::time_point lastByte_{};
  std::deque<PendingAnswer> pending_;
  sigset_t waitMask_;
  timespec timeout_{};
  bool flooding_ = false;
  Clock::time_point nextFlood_{};
  std::size_t flooded_ = 0;
};

}  // namespace

// Opens the terminal or the listener, sets up the signals, and only then prints "ready", so
// whoever waits for that line can connect or send a stop signal at once. Afterwards it releases
// everything in turn.
int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  FILE* trace = stdout;
  if (!options.trace.empty()) {
    trace = std::fopen(options.trace.c_str(), "w");
    if (trace == nullptr) {
      std::fprintf(stderr, "encoder-sim: cannot write %s: %s\n", options.trace.c_str(), std::strerror(errno));
      return 1;
    }
  }

  int master = -1;
  int listener = -1;
  int heldSlave = -1;
  std::string where;
  char slaveName[256] = {};
  if (!options.tcp.empty()) {
    listener = Listen(options.tcp, where);
    if (listener < 0) return 1;
  } else {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
      std::perror("encoder-sim: pseudo-terminal");
      return 1;
    }
    if (ptsname_r(master, slaveName, sizeof slaveName) != 0) {
      std::perror("encoder-sim: ptsname");
      return 1;
    }
    // Held open for the whole run: while no slave is open the master reports
    // only a hang-up, and a driver that closes the port must not take us down.
    heldSlave = open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (heldSlave < 0) {
      std::perror("encoder-sim: open terminal");
      return 1;
    }
    if (!options.link.empty() && !MakeLink(options.link, slaveName)) return 1;
    where = options.link.empty() ? std::string(slaveName) : options.link;
  }

  // A write to a connection that the peer has closed then returns an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  struct sigaction stop {};
  stop.sa_handler = OnStopSignal;
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  sigset_t stopSignals, waitMask;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocks both signals from here on and stores the earlier mask in waitMask.
  sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
  // Taken out explicitly, as the process may have been started with them blocked; ppoll could then
  // not be interrupted by them.
  sigdelset(&waitMask, SIGINT);
  sigdelset(&waitMask, SIGTERM);

  WriteLine(stdout, "ready " + where);
  int status;
  {
    // The inner scope destroys the simulator, and with it an open connection, before the listener
    // and the trace are closed.
    Simulator simulator(master, listener, trace, std::chrono::milliseconds(options.delayMs), waitMask);
    status = simulator.Run();
  }

  // Reached also when Run fails, so the link does not outlive the terminal it names.
  if (!options.link.empty()) RemoveLink(options.link, slaveName);
  if (heldSlave >= 0) close(heldSlave);
  if (master >= 0) close(master);
  if (listener >= 0) close(listener);
  if (trace != stdout) std::fclose(trace);
  return status;
}
