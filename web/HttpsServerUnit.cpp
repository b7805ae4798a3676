#include "HttpsServerUnit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "DateTimeUnit.h"
#include "GlobalUnit.h"
#include "IniFile.h"
#include "OperatorStatusUnit.h"
#include "PeerFilterUnit.h"
#include "RoomKeyRequestUnit.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Requests answered on one connection before it is closed: a PMS keeps one
// open; a bound keeps one client from owning a worker for ever.
constexpr std::size_t kKeepAliveMaxCount = 1000;
// Connections beyond MaxConnections waiting for their 503; more are closed at once.
constexpr std::size_t kMaxRefusals = 8;
// A refused connection's handshake and answer together.
constexpr auto kRefusalTime = 2s;
// How often a waiting connection looks whether the server stops.
constexpr auto kStopPoll = 200ms;
// The certificate files are looked at this often (renewed by an ACME client, the expiry notice).
constexpr auto kCertificateCheck = 1h;
// How long an error answer waits for the client to read it and close.
constexpr auto kLingerTime = 1s;
// A chunked body's framing on top of its payload.
constexpr std::size_t kChunkFraming = 4096;
constexpr const char* kJson = "application/json;charset=UTF-8";

// The browser console's paths; every other route is the cloud PMS's API.
bool ConsolePath(const std::string& path) {
  return path == "/" || path == "/favicon.ico" || path.starts_with("/console");
}

// `lower` is in lower case.
bool EqualsNoCase(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() &&
         std::equal(text.begin(), text.end(), lower.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// "application/json", with or without parameters, in any case.
bool JsonMediaType(std::string_view type) {
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  return EqualsNoCase(type, "application/json");
}

const char* Title(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    default: return "Client Error";
  }
}

std::string Trim(std::string s) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && blank(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && blank(s[i])) ++i;
  return s.substr(i);
}

std::string OpenSslError() {
  std::string text;
  while (const unsigned long e = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(e, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "no reason given" : text;
}

struct TCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using TCtxPtr = std::shared_ptr<SSL_CTX>;

std::string Unreadable(const std::string& what, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "the " + what + " " + path + " cannot be read (" + std::strerror(errno) + ")";
  std::fclose(f);
  return {};
}

// The TLS context of the PEM files, TLS 1.2 and newer; throws with a sentence for the operator.
TCtxPtr LoadTlsContext(const std::string& certificate, const std::string& key,
                       std::chrono::system_clock::time_point& expiry) {
  for (const auto& [what, path] : {std::pair{"certificate", certificate}, std::pair{"private key", key}})
    if (const std::string why = Unreadable(what, path); !why.empty()) throw std::runtime_error(why);
  ERR_clear_error();
  TCtxPtr ctx(SSL_CTX_new(TLS_server_method()), TCtxFree{});
  if (!ctx) throw std::runtime_error("no TLS context (" + OpenSslError() + ")");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A chain file (the certificate, then its intermediates), as an ACME client writes it.
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), certificate.c_str()) != 1)
    throw std::runtime_error("the certificate " + certificate + " holds no PEM certificate (" + OpenSslError() + ")");
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
    // The library compares the key with the certificate as it loads it.
    const unsigned long last = ERR_peek_last_error();
    if (ERR_GET_LIB(last) == ERR_LIB_X509 &&
        (ERR_GET_REASON(last) == X509_R_KEY_VALUES_MISMATCH || ERR_GET_REASON(last) == X509_R_KEY_TYPE_MISMATCH)) {
      ERR_clear_error();
      throw std::runtime_error("the private key " + key + " does not belong to the certificate " + certificate +
                               ": set PrivateKey to the key the certificate was made for");
    }
    throw std::runtime_error("the private key " + key + " holds no PEM private key (" + OpenSslError() + ")");
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1)
    throw std::runtime_error("the private key " + key + " does not belong to the certificate " + certificate);
  std::tm end{};
  const X509* cert = SSL_CTX_get0_certificate(ctx.get());
  if (cert == nullptr || ASN1_TIME_to_tm(X509_get0_notAfter(cert), &end) != 1)
    throw std::runtime_error("the certificate " + certificate + " has no readable end date");
  expiry = std::chrono::system_clock::from_time_t(timegm(&end));
  return ctx;
}

std::chrono::system_clock::rep ModifiedAt(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::chrono::system_clock::rep>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::string AddressText(const sockaddr_storage& address, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  port = -1;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
    // A v4 peer on a dual-stack socket: shown as the v4 address it is.
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      in_addr v4{};
      std::memcpy(&v4, &v6.sin6_addr.s6_addr[12], sizeof v4);
      inet_ntop(AF_INET, &v4, text, sizeof text);
    }
  }
  return text;
}

// The part of a request being read.
enum class TPart { Line, Header, Body };

// One accepted connection: its socket (nonblocking), its TLS session, and the
// deadlines and byte budget of the request being read.
class TConnection {
 public:
  TConnection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    // The library writes an answer's header and body apart: without this the
    // body waits for the client's delayed acknowledgement on a kept connection.
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~TConnection() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);  // one close_notify; the peer's is not waited for
      SSL_free(ssl_);
    }
    close(fd_);
  }
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  int Fd() const { return fd_; }
  std::size_t Received() const { return received_; }
  bool TimedOut() const { return timedOut_; }
  std::size_t Written() const { return written_; }
  TPart Part() const { return part_; }
  // The request went past its byte budget.
  bool Exhausted() const { return exhausted_; }
  // A route's handler took the request (its error answers are its own).
  void MarkRouted() { routed_ = true; }
  bool Routed() const { return routed_; }
  // The request was left unread, or read in part: what follows cannot be read as the next one.
  void EndAfterAnswer() { ending_ = true; }
  bool Ending() const { return ending_; }

  // The TLS handshake, bounded by `deadline`.
  bool Handshake(SSL_CTX* ctx, Clock::time_point deadline) {
    ssl_ = SSL_new(ctx);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return false;
    readDeadline_ = writeDeadline_ = deadline;
    while (true) {
      ERR_clear_error();
      const int r = SSL_accept(ssl_);
      if (r == 1) return true;
      const int e = SSL_get_error(ssl_, r);
      if ((e == SSL_ERROR_WANT_READ && Wait(POLLIN, readDeadline_)) ||
          (e == SSL_ERROR_WANT_WRITE && Wait(POLLOUT, readDeadline_)))
        continue;
      // A failed handshake must not send close_notify on a session that never was.
      SSL_free(ssl_);
      ssl_ = nullptr;
      return false;
    }
  }

  // A new request: its header gets `header` time and `budget` bytes.
  void BeginRequest(Clock::duration header, std::size_t budget, Clock::duration write) {
    readDeadline_ = Clock::now() + header;
    writeDeadline_ = Clock::now() + write;
    budget_ = budget;
    written_ = 0;
    received_ = 0;
    timedOut_ = exhausted_ = routed_ = ending_ = false;
    part_ = std::memchr(buffer_ + begin_, '\n', end_ - begin_) != nullptr ? TPart::Header : TPart::Line;
  }
  void BeginBody(Clock::duration body, std::size_t budget) {
    readDeadline_ = Clock::now() + body;
    budget_ = budget;
    part_ = TPart::Body;
  }
  void BeginAnswer(Clock::duration write) { writeDeadline_ = Clock::now() + write; }

  bool Buffered() const { return begin_ < end_ || (ssl_ != nullptr && SSL_pending(ssl_) > 0); }

  // Waits up to `idle` for the next request's first byte; false at the end,
  // the time-out or the server's stop.
  bool WaitForRequest(Clock::duration idle) {
    if (Buffered()) return true;
    const auto deadline = Clock::now() + idle;
    while (!stopping_.load()) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      pollfd p{fd_, POLLIN, 0};
      const auto slice = std::min<Clock::duration>(left, kStopPoll);
      const int r = poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
    return false;
  }

  bool Readable() {
    if (Buffered()) return true;
    return Wait(POLLIN, readDeadline_);
  }

  ssize_t Read(char* ptr, std::size_t size) {
    if (begin_ == end_) {
      if (budget_ == 0) {  // the request is past its size bound
        exhausted_ = true;
        return -1;
      }
      const ssize_t n = RawRead(buffer_, std::min(sizeof buffer_, budget_));
      if (n <= 0) return -1;
      budget_ -= static_cast<std::size_t>(n);
      received_ += static_cast<std::size_t>(n);
      if (part_ == TPart::Line && std::memchr(buffer_, '\n', static_cast<std::size_t>(n)) != nullptr)
        part_ = TPart::Header;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t Write(const char* ptr, std::size_t size) {
    while (true) {
      if (ssl_ != nullptr) {
        ERR_clear_error();
        const int r = SSL_write(ssl_, ptr, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
        if (r > 0) {
          written_ += static_cast<std::size_t>(r);
          return r;
        }
        const int e = SSL_get_error(ssl_, r);
        if ((e == SSL_ERROR_WANT_WRITE && Wait(POLLOUT, writeDeadline_)) ||
            (e == SSL_ERROR_WANT_READ && Wait(POLLIN, writeDeadline_)))
          continue;
        return -1;
      }
      const ssize_t r = send(fd_, ptr, size, MSG_NOSIGNAL);
      if (r >= 0) {
        written_ += static_cast<std::size_t>(r);
        return r;
      }
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && Wait(POLLOUT, writeDeadline_)) continue;
      return -1;
    }
  }

  // An answer of our own when the library gave none, then the connection's
  // end; bounded by `time`. A 4xx carries the contract's error body.
  void WriteStatus(int status, const std::string& detail, Clock::duration time) {
    writeDeadline_ = Clock::now() + time;
    const std::string body = status < 500 ? ErrorBody(status, Title(status), detail).dump() : std::string();
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " " +
                         (status == 503 ? "Service Unavailable" : Title(status)) + "\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n" +
                         (status == 408 || status == 503 ? "Retry-After: 1\r\n" : "");
    if (!body.empty()) answer += std::string("Content-Type: ") + kJson + "\r\n";
    answer += "\r\n" + body;
    std::size_t sent = 0;
    while (sent < answer.size()) {
      const ssize_t n = Write(answer.data() + sent, answer.size() - sent);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
    Linger();
  }

  // Closing with the client's bytes unread would reset the connection, and
  // a reset drops the answer from the client's buffer before it reads it.
  void Linger() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    shutdown(fd_, SHUT_WR);
    const auto deadline = Clock::now() + kLingerTime;
    char discard[4096];
    while (Wait(POLLIN, deadline) && recv(fd_, discard, sizeof discard, 0) > 0) {
    }
  }

 private:
  ssize_t RawRead(char* ptr, std::size_t size) {
    while (true) {
      if (ssl_ != nullptr) {
        ERR_clear_error();
        const int r = SSL_read(ssl_, ptr, static_cast<int>(size));
        if (r > 0) return r;
        const int e = SSL_get_error(ssl_, r);
        if ((e == SSL_ERROR_WANT_READ && Wait(POLLIN, readDeadline_)) ||
            (e == SSL_ERROR_WANT_WRITE && Wait(POLLOUT, readDeadline_)))
          continue;
        return e == SSL_ERROR_ZERO_RETURN ? 0 : -1;
      }
      const ssize_t r = recv(fd_, ptr, size, 0);
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && Wait(POLLIN, readDeadline_)) continue;
      return -1;
    }
  }

  // Waits for `events` until `deadline`; false at the deadline (noted) or an error.
  bool Wait(short events, Clock::time_point deadline) {
    while (true) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        timedOut_ = true;
        return false;
      }
      pollfd p{fd_, events, 0};
      const int r = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
      if (r > 0) return true;
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) continue;  // the deadline check above ends it
      return false;
    }
  }

  int fd_;
  const std::atomic<bool>& stopping_;
  SSL* ssl_ = nullptr;
  char buffer_[4096];
  std::size_t begin_ = 0, end_ = 0;
  std::size_t budget_ = 0;
  std::size_t written_ = 0, received_ = 0;
  Clock::time_point readDeadline_{}, writeDeadline_{};
  bool timedOut_ = false, exhausted_ = false, routed_ = false, ending_ = false;
  TPart part_ = TPart::Line;
};

// The library's view of a connection.
class TStream final : public httplib::Stream {
 public:
  TStream(TConnection& connection, std::string remote, int remotePort, std::string local, int localPort)
      : c_(connection), remote_(std::move(remote)), local_(std::move(local)), remotePort_(remotePort),
        localPort_(localPort) {}
  bool is_readable() const override { return c_.Readable(); }
  bool is_writable() const override { return true; }  // Write waits for it, within its deadline
  ssize_t read(char* ptr, size_t size) override { return c_.Read(ptr, size); }
  ssize_t write(const char* ptr, size_t size) override { return c_.Write(ptr, size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = remote_;
    port = remotePort_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = local_;
    port = localPort_;
  }
  socket_t socket() const override { return c_.Fd(); }

 private:
  TConnection& c_;
  std::string remote_, local_;
  int remotePort_, localPort_;
};

enum class TRefusal { None, Answer, Drop };
// How the connection handed to this thread is to be treated (set by the task queue).
thread_local TRefusal CurrentRefusal = TRefusal::None;
// The connection this worker serves, for the routing hooks.
thread_local TConnection* CurrentConnection = nullptr;

// MaxConnections worker threads, each serving one connection from accept to
// close; a connection beyond them is answered 503 by one refusing thread, and
// beyond kMaxRefusals closed at once. Nothing waits for a worker.
class TWorkers final : public httplib::TaskQueue {
 public:
  // Threads start as connections come, so that an idle server holds none.
  explicit TWorkers(std::size_t count) : max_(count) {}
  ~TWorkers() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      if (idle_ <= jobs_.size() && workers_ < max_) {
        ++workers_;
        ++idle_;
        threads_.emplace_back([this] { Work(jobs_, TRefusal::None); });
      }
      if (idle_ > jobs_.size()) {
        jobs_.push_back(std::move(fn));
        ready_.notify_all();
        return;
      }
      if (refusals_.size() < kMaxRefusals) {
        if (!refuser_) {
          refuser_ = true;
          threads_.emplace_back([this] { Work(refusals_, TRefusal::Answer); });
        }
        refusals_.push_back(std::move(fn));
        ready_.notify_all();
        return;
      }
    }
    CurrentRefusal = TRefusal::Drop;
    fn();
    CurrentRefusal = TRefusal::None;
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void Work(std::deque<std::function<void()>>& queue, TRefusal refusal) {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stopped_ || !queue.empty(); });
        // Connections accepted before the stop are served (their sockets close with them).
        if (queue.empty()) return;
        job = std::move(queue.front());
        queue.pop_front();
        if (refusal == TRefusal::None) --idle_;
      }
      CurrentRefusal = refusal;
      try {
        job();
      } catch (const std::exception& e) {
        WriteLine(std::string("HTTPS: ") + e.what());
      } catch (...) {
        WriteLine("HTTPS: unknown exception");
      }
      CurrentRefusal = TRefusal::None;
      if (refusal == TRefusal::None) {
        std::lock_guard lock(mutex_);
        ++idle_;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_, refusals_;
  const std::size_t max_;
  std::size_t workers_ = 0, idle_ = 0;
  bool refuser_ = false;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

THttpsServerOptions LoadHttpsServerOptions(const std::string& programFolder) {
  const IniFile ini(programFolder + "Option.ini");
  THttpsServerOptions o;
  const auto read = [&](const char* key) { return Trim(ini.ReadString("HttpsServer", key, "")); };
  const auto inFolder = [&](const std::string& name) {
    return name.empty() || name[0] == '/' ? name : programFolder + name;
  };
  o.Listen = read("Listen");
  o.Certificate = inFolder(read("Certificate"));
  o.PrivateKey = inFolder(read("PrivateKey"));
  o.AllowedHosts = read("AllowedHosts");
  o.HotelId = read("HotelId");
  o.ApiUser = read("ApiUser");
  o.ApiPassword = read("ApiPassword");
  return o;
}

bool ParseListenAddress(const std::string& text, std::string& host, int& port) {
  std::string portText;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    portText = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon) return false;
    host = text.substr(0, colon);
    portText = text.substr(colon + 1);
  }
  if (host.empty() || portText.empty() || portText.size() > 5 ||
      portText.find_first_not_of("0123456789") != std::string::npos)
    return false;
  port = std::stoi(portText);
  return port <= 65535;
}

struct THttpsServer::Impl {
  // The library's server with our own connection handling: the deadlines,
  // budgets and TLS of TConnection around the library's request parsing.
  class TCore final : public httplib::Server {
   public:
    explicit TCore(Impl& owner) : owner_(owner) {}
    using httplib::Server::process_request;

   private:
    bool process_and_close_socket(socket_t sock) override {
      owner_.Serve(sock);
      return true;
    }
    Impl& owner_;
  };

  Impl(THttpsServerOptions o, THttpsLimits l) : options(std::move(o)), limits(l), core(*this) {}

  THttpsServerOptions options;
  THttpsLimits limits;
  TCore core;
  TPeerFilter allowed;
  std::string host, address;
  int port = 0;
  std::thread listener;
  std::atomic<bool> stopping{false};
  std::jthread watcher;
  std::vector<std::string> served;  // Serves(), for the 404 answer

  std::mutex ctxMutex;  // ctx, expiry and the files' times
  TCtxPtr ctx;
  std::chrono::system_clock::time_point expiry{};
  std::chrono::system_clock::rep certTime = 0, keyTime = 0;

  TCtxPtr Context() {
    std::lock_guard lock(ctxMutex);
    return ctx;
  }

  void Serve(int sock) {
    TConnection c(sock, stopping);
    if (CurrentRefusal == TRefusal::Drop) return;
    const TCtxPtr tls = options.Certificate.empty() ? nullptr : Context();
    if (CurrentRefusal == TRefusal::Answer) {
      if (!tls || c.Handshake(tls.get(), Clock::now() + kRefusalTime))
        c.WriteStatus(503, "", kRefusalTime);
      return;
    }
    if (tls && !c.Handshake(tls.get(), Clock::now() + limits.HeaderTimeout)) return;

    sockaddr_storage peer{}, self{};
    socklen_t peerLength = sizeof peer, selfLength = sizeof self;
    getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    getsockname(sock, reinterpret_cast<sockaddr*>(&self), &selfLength);
    int peerPort = 0, selfPort = 0;
    std::string peerText = AddressText(peer, peerPort);
    std::string selfText = AddressText(self, selfPort);
    TStream stream(c, std::move(peerText), peerPort, std::move(selfText), selfPort);

    CurrentConnection = &c;
    // The first request follows the handshake at once; later ones may idle.
    for (std::size_t count = 0; count < kKeepAliveMaxCount; ++count) {
      if (!c.WaitForRequest(count == 0 ? limits.HeaderTimeout : limits.KeepAliveTimeout)) break;
      c.BeginRequest(limits.HeaderTimeout, limits.MaxRequestHeader, limits.WriteTimeout);
      bool closed = false;
      const bool last = count + 1 == kKeepAliveMaxCount || stopping.load();
      const bool ok = core.process_request(stream, last, closed, [](httplib::Request&) {});
      // The library answers nothing when the request line never came whole;
      // a client that closed between requests is owed nothing.
      if (c.Written() == 0) {
        if (c.Received() == 0 && !c.TimedOut()) break;
        if (c.TimedOut() || !ok) {
          const auto [status, detail] = Unread(c, 400);
          c.WriteStatus(status, detail, limits.WriteTimeout);
        }
        break;
      }
      if (c.Ending()) {
        c.Linger();
        break;
      }
      if (!ok || closed || last || c.TimedOut()) break;
    }
    CurrentConnection = nullptr;
  }

  // After the header: the peer check, then the body's bounds.
  httplib::Server::HandlerResponse PreRouting(const httplib::Request& req, httplib::Response& res) {
    asio::error_code ec;
    const asio::ip::address peer = asio::ip::make_address(req.remote_addr, ec);
    if (ec || !allowed.Allows(peer)) {
      res.status = 403;
      res.set_content(ErrorBody(403, Title(403), "This address may not use the lock server's HTTPS service").dump(),
                      kJson);
      res.set_header("Connection", "close");
      if (CurrentConnection != nullptr) CurrentConnection->EndAfterAnswer();
      WriteLine("HTTPS: refused " + req.remote_addr + " (not in [HttpsServer] AllowedHosts)");
      return httplib::Server::HandlerResponse::Handled;
    }
    // A body framed two ways, or coded, is refused before it is read: the
    // library would take the first length of several, and would unpack a
    // compressed body whole before its size is checked.
    const auto refuse = [&](int status, const std::string& detail) {
      res.status = status;
      res.set_content(ErrorBody(status, Title(status), detail).dump(), kJson);
      res.set_header("Connection", "close");
      if (CurrentConnection != nullptr) CurrentConnection->EndAfterAnswer();
      return httplib::Server::HandlerResponse::Handled;
    };
    const std::string coding = Trim(req.get_header_value("Content-Encoding"));
    const std::string transfer = Trim(req.get_header_value("Transfer-Encoding"));
    const std::string length = Trim(req.get_header_value("Content-Length"));
    if (req.get_header_value_count("Content-Length") > 1 || req.get_header_value_count("Transfer-Encoding") > 1 ||
        (req.has_header("Content-Length") && req.has_header("Transfer-Encoding")))
      return refuse(400, "The request's body is framed more than once (Content-Length, Transfer-Encoding)");
    // The library reads a length by its leading digits: "0x1e2" would frame nothing and leave the body to be
    // read as the next request.
    if (req.has_header("Content-Length") &&
        (length.empty() || length.size() > 18 || length.find_first_not_of("0123456789") != std::string::npos))
      return refuse(400, "Content-Length " + length + " is not a number of bytes");
    if (req.get_header_value_count("Content-Encoding") > 1)
      return refuse(415, "Content-Encoding is given more than once: send the body uncompressed, without it");
    if (!transfer.empty() && !EqualsNoCase(transfer, "chunked"))
      return refuse(400, "Transfer-Encoding " + transfer + " is not served: send the body as it is, or chunked");
    if (!coding.empty() && !EqualsNoCase(coding, "identity"))
      return refuse(415, "Content-Encoding " + coding + " is not served: send the body uncompressed");
    // Refused as announced, not after the library has read it all (ErrorAnswer gives the body).
    if (req.get_header_value<uint64_t>("Content-Length") > limits.MaxRequestBody) {
      res.status = 413;
      return httplib::Server::HandlerResponse::Handled;
    }
    if (CurrentConnection != nullptr) CurrentConnection->BeginBody(limits.BodyTimeout, limits.MaxRequestBody + kChunkFraming);
    return httplib::Server::HandlerResponse::Unhandled;
  }

  THandler Wrap(THandler handler) {
    return [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
      if (CurrentConnection != nullptr) CurrentConnection->MarkRouted();
      const std::string type = req.get_header_value("Content-Type");
      if (req.body.size() > limits.MaxRequestBody) {
        // A chunked body is read with room for its framing: its data alone is bounded here.
        res.status = 413;
        res.set_content(ErrorBody(413, Title(413), "The request's body is larger than the " +
                                                       std::to_string(limits.MaxRequestBody / 1024) + " KiB allowed")
                            .dump(),
                        kJson);
      } else if (req.method == "POST" && !ConsolePath(req.path) && !JsonMediaType(type)) {
        res.status = 415;
        res.set_content(ErrorBody(415, Title(415), "The body must be JSON, sent as Content-Type application/json; " +
                                                       (type.empty() ? std::string("this request names no Content-Type")
                                                                     : "this request's is " + type)).dump(),
                        kJson);
      } else {
        handler(req, res);
      }
      if (CurrentConnection != nullptr) CurrentConnection->BeginAnswer(limits.WriteTimeout);
    };
  }

  // Why a request was not read in full: the library says 400 to most of
  // it, the connection knows better.
  std::pair<int, std::string> Unread(const TConnection& c, int status) const {
    const bool body = c.Part() == TPart::Body;
    if (c.TimedOut()) {
      const auto time = std::chrono::ceil<std::chrono::seconds>(body ? limits.BodyTimeout : limits.HeaderTimeout);
      return {408, std::string("The request's ") + (body ? "body" : "header") + " did not arrive within " +
                       std::to_string(time.count()) + " s"};
    }
    if (status == 414 || (c.Exhausted() && c.Part() == TPart::Line))
      return {414, "The request's URI is longer than this server takes"};
    if (c.Exhausted() && c.Part() == TPart::Header)
      return {431, "The request's header is larger than the " + std::to_string(limits.MaxRequestHeader / 1024) +
                       " KiB this server takes"};
    if (status == 413 || c.Exhausted())
      return {413, "The request's body is larger than the " + std::to_string(limits.MaxRequestBody / 1024) +
                       " KiB this server takes"};
    return {400, "The request does not read as HTTP/1.1"};
  }

  // The answers the server gives itself carry the contract's error body; a
  // route's own are as the route made them.
  httplib::Server::HandlerResponse ErrorAnswer(const httplib::Request& req, httplib::Response& res) {
    TConnection* c = CurrentConnection;
    if (c != nullptr) c->BeginAnswer(limits.WriteTimeout);
    if (!res.body.empty() || res.status >= 500 || (c != nullptr && c->Routed()))
      return httplib::Server::HandlerResponse::Unhandled;
    std::string detail;
    if (res.status == 404) {
      // No route took it: say what is served, so that a wrong base URL or method shows as such.
      detail = req.method + " " + req.path + " is not served here; this server serves ";
      for (std::size_t i = 0; i < served.size(); ++i) detail += (i == 0 ? "" : " and ") + served[i];
      if (served.empty()) detail += "nothing";
    } else if (c != nullptr && (res.status == 400 || res.status == 413 || res.status == 414)) {
      std::tie(res.status, detail) = Unread(*c, res.status);
      res.set_header("Connection", "close");
      c->EndAfterAnswer();
    } else {
      detail = Title(res.status);
    }
    res.set_content(ErrorBody(res.status, Title(res.status), detail).dump(), kJson);
    return httplib::Server::HandlerResponse::Handled;
  }

  void Served(const httplib::Request& req, const httplib::Response& res) {
    // The status names the key operation's last request; the console's pages ask all the time.
    if (ConsolePath(req.path)) return;
    const std::string line = StampText(std::chrono::system_clock::now()) + " " + req.method + " " + req.path + " " +
                             std::to_string(res.status) + " " + req.remote_addr;
    SetHttpsLastRequest(line);
  }

  void CheckCertificate() {
    if (options.Certificate.empty()) return;
    const auto certNow = ModifiedAt(options.Certificate), keyNow = ModifiedAt(options.PrivateKey);
    std::chrono::system_clock::time_point end;
    {
      std::lock_guard lock(ctxMutex);
      if (certNow != certTime || keyNow != keyTime) {
        try {
          TCtxPtr next = LoadTlsContext(options.Certificate, options.PrivateKey, end);
          ctx = std::move(next);
          expiry = end;
          WriteLine("HTTPS: certificate " + options.Certificate + " loaded, valid until " + StampText(end));
        } catch (const std::exception& e) {
          // Half-written renewal: the old certificate serves until the files read again.
          WriteNotice("HTTPS: " + std::string(e.what()) + "; the certificate loaded before still serves");
        }
        certTime = certNow;
        keyTime = keyNow;
      }
      end = expiry;
    }
    SetHttpsServerState(address, true, StampText(end));
    const auto now = std::chrono::system_clock::now();
    if (end <= now)
      WriteNotice("HTTPS: the certificate " + options.Certificate + " expired on " + StampText(end) +
                  ": the PMS cannot connect; install a renewed certificate");
    else if (end - now < kExpiryWarning)
      WriteNotice("HTTPS: the certificate " + options.Certificate + " expires on " + StampText(end) +
                  ": install a renewed certificate before then");
  }
};

THttpsServer::THttpsServer(THttpsServerOptions options, THttpsLimits limits)
    : impl_(std::make_unique<Impl>(std::move(options), limits)) {}

THttpsServer::~THttpsServer() { Stop(); }

void THttpsServer::Get(const std::string& pattern, THandler handler) { impl_->core.Get(pattern, impl_->Wrap(std::move(handler))); }
void THttpsServer::Post(const std::string& pattern, THandler handler) { impl_->core.Post(pattern, impl_->Wrap(std::move(handler))); }
void THttpsServer::Serves(const std::string& what) { impl_->served.push_back(what); }

void THttpsServer::Start() {
  Impl& d = *impl_;
  const THttpsServerOptions& o = d.options;
  const auto fail = [](const std::string& why) { throw std::runtime_error("HTTPS server not started: " + why); };
  if (!ParseListenAddress(o.Listen, d.host, d.port))
    fail("[HttpsServer] Listen=" + o.Listen + " is not address:port (0.0.0.0:8443, 127.0.0.1:8080, [::]:8443)");
  asio::error_code ec;
  const asio::ip::address bindAddress = asio::ip::make_address(d.host, ec);
  const bool loopback = d.host == "localhost" || (!ec && bindAddress.is_loopback());
  if (o.Certificate.empty() && !loopback)
    fail("[HttpsServer] Listen=" + o.Listen + " is not a loopback address and no Certificate is set: plain HTTP "
         "is served only on 127.0.0.1 or ::1, for a reverse proxy in front; set Certificate and PrivateKey for HTTPS");
  if (!o.Certificate.empty()) {
    const std::string key = o.PrivateKey.empty() ? o.Certificate : o.PrivateKey;
    d.options.PrivateKey = key;
    try {
      d.ctx = LoadTlsContext(o.Certificate, key, d.expiry);
    } catch (const std::exception& e) {
      fail(e.what());
    }
    d.certTime = ModifiedAt(o.Certificate);
    d.keyTime = ModifiedAt(key);
  }
  if (o.AllowedHosts.empty()) {
    d.allowed.AllowAny();
  } else {
    std::vector<std::string> unresolved;
    d.allowed = TPeerFilter::FromList(o.AllowedHosts, &TPeerFilter::ResolveHostName, &unresolved);
    for (const std::string& name : unresolved)
      WriteNotice("HTTPS: [HttpsServer] AllowedHosts name " + name + " does not resolve and is left out");
  }

  httplib::Server& core = d.core;
  core.set_payload_max_length(d.limits.MaxRequestBody);
  // What the answers' Keep-Alive header announces: the bounds Serve keeps.
  core.set_keep_alive_max_count(kKeepAliveMaxCount);
  core.set_keep_alive_timeout(std::chrono::ceil<std::chrono::seconds>(d.limits.KeepAliveTimeout).count());
  core.set_pre_routing_handler([&d](const httplib::Request& req, httplib::Response& res) { return d.PreRouting(req, res); });
  core.set_logger([&d](const httplib::Request& req, const httplib::Response& res) { d.Served(req, res); });
  core.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    WriteLine("HTTPS: " + req.method + " " + req.path + " failed: " + what);
    res.status = 500;
    res.set_content("The lock server failed on this request; its log says why.\n", "text/plain");
  });
  core.set_error_handler(httplib::Server::HandlerWithResponse(
      [&d](const httplib::Request& req, httplib::Response& res) { return d.ErrorAnswer(req, res); }));
  core.set_default_headers({{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}});
  const std::size_t workers = std::max<std::size_t>(1, d.limits.MaxConnections);
  core.new_task_queue = [workers] { return new TWorkers(workers); };

  const bool bound = d.port == 0 ? (d.port = core.bind_to_any_port(d.host)) > 0 : core.bind_to_port(d.host, d.port);
  if (!bound) fail("cannot listen on " + o.Listen + " (the port is in use, or the address is not this machine's)");
  d.address = (d.host.find(':') != std::string::npos ? "[" + d.host + "]" : d.host) + ":" + std::to_string(d.port);
  d.listener = std::thread([&core] { core.listen_after_bind(); });
  // stop() only ends a loop that runs.
  for (int i = 0; i < 500 && !core.is_running(); ++i) std::this_thread::sleep_for(2ms);

  SetHttpsServerState(d.address, d.ctx != nullptr, d.ctx ? StampText(d.expiry) : std::string());
  WriteLine(std::string(d.ctx ? "HTTPS" : "HTTP (loopback, for a reverse proxy)") + " server listening on " + d.address);
  if (d.ctx) {
    d.CheckCertificate();
    d.watcher = std::jthread([&d](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      while (!stop.stop_requested()) {
        std::unique_lock lock(m);
        cv.wait_for(lock, stop, kCertificateCheck, [] { return false; });
        if (stop.stop_requested()) return;
        lock.unlock();
        d.CheckCertificate();
      }
    });
  }
}

void THttpsServer::Stop() {
  Impl& d = *impl_;
  if (d.watcher.joinable()) {
    d.watcher.request_stop();
    d.watcher.join();
  }
  if (!d.listener.joinable()) return;
  d.stopping = true;
  d.core.stop();
  d.listener.join();
  SetHttpsServerState("", false, "");
  WriteLine("HTTPS server stopped");
}

std::string THttpsServer::Address() const { return impl_->address; }
int THttpsServer::Port() const { return impl_->port; }
bool THttpsServer::Tls() const { return impl_->ctx != nullptr; }
const THttpsServerOptions& THttpsServer::Options() const { return impl_->options; }
std::chrono::system_clock::time_point THttpsServer::CertificateExpiry() const {
  std::lock_guard lock(impl_->ctxMutex);
  return impl_->expiry;
}
