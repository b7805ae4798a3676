/*
 * Serves an HTTP/1.x API and console pages over TLS, or over plain HTTP on loopback. One I/O
 * thread runs Loop, which accepts, reads, parses and writes non-blocking sockets through epoll and
 * moves each TConn from state to state. Dispatch gives a whole request to one of two worker pools;
 * the worker runs the route's handler and hands a TDone back, which OnDone writes, holds for a
 * while or turns into a stream on its own thread. The connection tables and counts belong to the
 * I/O thread and take no lock. Routes must be registered before Start.
 */
#include "HttpsServerUnit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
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
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <stop_token>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "DateTimeUnit.h"
#include "DescriptorLimitUnit.h"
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
// The certificate files are looked at this often (renewed by an ACME client, the expiry notice).
constexpr auto kCertificateCheck = 1h;
// How long an error answer waits for the client to read it and close.
constexpr auto kLingerTime = 1s;
// A chunked body's framing on top of its payload.
constexpr std::size_t kChunkFraming = 4096;
constexpr const char* kJson = "application/json;charset=UTF-8";

// The browser console's paths; every other route is the cloud PMS's API.
bool ConsolePath(const std::string& path) {
  // The last test is a plain prefix, so /console/x and /consoles both count. Dispatch chooses the
  // pool and the JSON check by this answer, Served leaves such paths out of the status, and Get
  // and Post keep BasePath off them.
  return path == "/" || path == "/favicon.ico" || path.starts_with("/console");
}

// `lower` is in lower case.
bool EqualsNoCase(std::string_view text, std::string_view lower) {
  // The sizes are compared first because std::equal reads as many characters of `lower` as `text`
  // has.
  return text.size() == lower.size() &&
         std::equal(text.begin(), text.end(), lower.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// "application/json", with or without parameters, in any case.
bool JsonMediaType(std::string_view type) {
  // Without a semicolon find gives npos and substr keeps the whole text. "Application/JSON ;
  // charset=utf-8" is cut to "Application/JSON " and trimmed, and then matches;
  // "application/json-patch+json" does not.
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
    case 503: return "Service Unavailable";
    default: return "Client Error";
  }
}

std::string Trim(std::string s) {
  // The parameter is an unsigned char because std::isspace is undefined for the negative values a
  // plain char can have.
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && blank(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && blank(s[i])) ++i;
  return s.substr(i);
}

// Empties this thread's OpenSSL error queue into one text, oldest entry first, joined by "; ".
// Nothing is left behind to be taken for the reason of a later failure.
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

// OpenSSL counts references on the context itself: each SSL made from it holds one, so connections
// outlive the release of the last TCtxPtr after a renewal.
struct TCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using TCtxPtr = std::shared_ptr<SSL_CTX>;

// An empty answer means the file opened. It is asked before OpenSSL loads the file, so that a
// missing file or a refused permission is reported with the system's own reason.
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
  // Errors left on this thread by earlier calls would otherwise turn up in the messages below.
  ERR_clear_error();
  TCtxPtr ctx(SSL_CTX_new(TLS_server_method()), TCtxFree{});
  if (!ctx) throw std::runtime_error("no TLS context (" + OpenSslError() + ")");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  // Partial writes let SSL_write report progress record by record, which Flush adds to outAt. The
  // moving buffer is needed because a retry may come from another address: Write can append an
  // answer to `out`, and so reallocate it, while an earlier write is unfinished.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // TLS 1.2 with forward secrecy and AEAD only (no CBC, no RSA key exchange); TLS 1.3's suites are all AEAD.
  if (SSL_CTX_set_cipher_list(ctx.get(), "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                         "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                         "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") != 1)
    throw std::runtime_error("no TLS 1.2 cipher suite (" + OpenSslError() + ")");
  // A chain file (the certificate, then its intermediates), as an ACME client writes it.
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), certificate.c_str()) != 1)
    throw std::runtime_error("the certificate " + certificate + " holds no PEM certificate (" + OpenSslError() + ")");
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
    // The library compares the key with the certificate as it loads it.
    const unsigned long last = ERR_peek_last_error();
    // The last queued error tells a key that was read but belongs elsewhere from a file that holds
    // no key, so that the operator gets the sentence that fits. It is peeked at, not taken,
    // because OpenSslError below still needs the queue.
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
  // The end date is that of the server's own certificate, not of the intermediates after it.
  // ASN1_TIME_to_tm gives UTC, hence timegm, which ignores the machine's time zone. `expiry` is
  // set last, after everything that can throw.
  std::tm end{};
  const X509* cert = SSL_CTX_get0_certificate(ctx.get());
  if (cert == nullptr || ASN1_TIME_to_tm(X509_get0_notAfter(cert), &end) != 1)
    throw std::runtime_error("the certificate " + certificate + " has no readable end date");
  expiry = std::chrono::system_clock::from_time_t(timegm(&end));
  return ctx;
}

// The modification time in nanoseconds since the epoch, or 0 when the file cannot be looked at.
// CheckCertificate compares it for equality alone, so a file that disappears and one that comes
// back both count as a change.
std::chrono::system_clock::rep ModifiedAt(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::chrono::system_clock::rep>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Gives the numeric address and sets `port`. For a family other than IPv4 and IPv6 the text stays
// empty and the port -1; Accept then fails to parse the text and refuses the connection.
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
      // The last 4 of the 16 bytes are the IPv4 address. In this form the peer matches IPv4
      // entries of the filters and shares one count in perAddress.
      in_addr v4{};
      std::memcpy(&v4, &v6.sin6_addr.s6_addr[12], sizeof v4);
      inet_ntop(AF_INET, &v4, text, sizeof text);
    }
  }
  return text;
}

// What a connection is doing: the I/O thread owns it in every state but
// Working (a worker has its request) and Streaming (a stream thread has it).
enum class TState { Handshake, Waiting, Header, Body, Working, Held, Writing, Lingering, Streaming };

// The answer's pause (HoldAnswer), between the handler and the I/O thread; never sent.
constexpr const char* kHoldHeader = "X-Quarvel-Hold-Ms";

// A request line's target longer than this is answered 414.
constexpr std::size_t kMaxTarget = 8192;
// One chunk-size line, extensions included.
constexpr std::size_t kMaxChunkLine = 256;
// How often a rate-limited kind of log line may be written.
constexpr auto kLogEvery = 10s;
// Connections taken from the listener in one turn, so that the others are served too.
constexpr int kAcceptsPerTurn = 64;
// Out of descriptors: the listener rests this long before it accepts again.
constexpr auto kAcceptPause = 100ms;

// Walks the text one character at a time: the lead byte gives the number `n` of continuation bytes
// and the first bits of the code point. An empty text is valid, and one cut off inside a character
// is not.
bool ValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // Each continuation byte adds 6 bits. E2 82 AC starts with 0x02, becomes 0x82 and then 0x20AC,
    // the euro sign. C0 AF comes to 0x2F in two bytes, which is below 0x80 and so refused as
    // overlong.
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // As a signed char, a byte of a multi-byte UTF-8 character would be negative and would pass
    // for a value below 0x20.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

bool TokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 401: return "Unauthorized";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Statuses below 500 without a case here take Title's text, so 413 gives "Payload Too Large"
    // and 418 "Client Error"; an unlisted 5xx such as 507 gives "Server Error".
    default: return status < 500 ? Title(status) : "Server Error";
  }
}

// A kind of line that a stranger could otherwise repeat into the log at will.
class TLogLimit {
 public:
  // Suppressed lines are counted, not kept. Of five lines within the interval the first is written
  // at once; the next one after the interval ends carries "(and 4 more like it before)". The lock
  // is needed where several threads share one limit.
  void Write(const std::string& line) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    if (now < next_) {
      ++held_;
      return;
    }
    WriteLine(held_ == 0 ? line : line + " (and " + std::to_string(held_) + " more like it before)");
    held_ = 0;
    next_ = now + kLogEvery;
  }

 private:
  std::mutex mutex_;
  Clock::time_point next_{};
  std::size_t held_ = 0;
};

// One connection while the I/O thread (or its stream thread) has it.
struct TConn {
  // Epoll events and workers' answers name a connection by this number, not by its descriptor: the
  // system reuses descriptors, while ids are counted up, so a late answer cannot reach a newer
  // connection.
  std::uint64_t id = 0;
  int fd = -1;
  SSL* ssl = nullptr;
  std::string peer, self;  // the TCP peer's address and ours
  int peerPort = 0, selfPort = 0;
  bool proxy = false;       // the peer is a trusted proxy
  bool handshaking = false; // counted among its address's handshakes
  TState state = TState::Header;
  // `since` is when the present wait began, by which Evict finds the oldest; `deadline` is when
  // Loop calls OnDeadline. Whoever changes `state` must set a fitting deadline, except for Working
  // and Streaming, where it is ignored.
  Clock::time_point since{}, deadline{};
  std::uint32_t interest = 0;
  bool registered = false;
  bool sslWantsWrite = false;  // a read that needs the socket writable first
  // `in` holds bytes received and not yet consumed, which may reach into the next request. `out`
  // holds bytes to send, of which the first `outAt` are already gone.
  std::string in, out;
  std::size_t outAt = 0;
  bool closeAfter = false;
  std::size_t served = 0;
  // The request being read.
  std::unique_ptr<httplib::Request> req;
  bool chunked = false;
  std::size_t length = 0;
  int pool = 0;
  std::string client;
  // An answer held back (TState::Held) until `deadline`.
  std::string held;
  bool heldClose = false;
  // It was answered a key (2xx from the key pool): a PMS on keep-alive, closed for room only when nothing else is left.
  bool proven = false;

  // Owns both the TLS session and the socket. Close does the same work early and resets both
  // fields, so nothing is freed twice; this covers connections refused in Accept and streams that
  // have ended.
  ~TConn() {
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) close(fd);
  }

  // SSL or the socket: bytes read (>0), 0 at the peer's end, -1 on an error, -2 when nothing is there yet.
  ssize_t Read(char* buffer, std::size_t size) {
    sslWantsWrite = false;
    if (ssl != nullptr) {
      // SSL_get_error also looks at the thread's error queue, and a stale entry from another
      // connection would make a mere "try again" look like a failure.
      ERR_clear_error();
      const int r = SSL_read(ssl, buffer, static_cast<int>(size));
      if (r > 0) return r;
      const int e = SSL_get_error(ssl, r);
      if (e == SSL_ERROR_WANT_READ) return -2;
      // TLS may have to send before it can go on reading. ReadSome sees the flag and asks epoll
      // for EPOLLOUT as well; waiting for input alone could stall the connection.
      if (e == SSL_ERROR_WANT_WRITE) {
        sslWantsWrite = true;
        return -2;
      }
      return e == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    while (true) {
      const ssize_t r = recv(fd, buffer, size, 0);
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? -2 : -1;
    }
  }

  // Bytes written (>0), -1 on an error, -2 when the socket takes nothing now (`wantsRead`: TLS waits for input).
  ssize_t Write(const char* data, std::size_t size, bool& wantsRead) {
    wantsRead = false;
    if (ssl != nullptr) {
      ERR_clear_error();
      // SSL_write takes an int, so one call gets at most 1 MiB; the callers loop over the rest.
      const int r = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
      if (r > 0) return r;
      const int e = SSL_get_error(ssl, r);
      if (e == SSL_ERROR_WANT_WRITE) return -2;
      if (e == SSL_ERROR_WANT_READ) {
        wantsRead = true;
        return -2;
      }
      return -1;
    }
    while (true) {
      const ssize_t r = send(fd, data, size, MSG_NOSIGNAL);
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? -2 : -1;
    }
  }

  // For a thread of its own: everything written by `deadline`, or false.
  bool WriteAll(const char* data, std::size_t size, Clock::time_point until) {
    while (size > 0) {
      bool wantsRead = false;
      const ssize_t n = Write(data, size, wantsRead);
      if (n == -1) return false;
      if (n > 0) {
        data += n;
        size -= static_cast<std::size_t>(n);
        continue;
      }
      // The wait is rounded up so that less than a millisecond left does not count as expired. One
      // poll lasts at most a second, after which the write is tried again and the time checked
      // anew.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, static_cast<short>(wantsRead ? POLLIN : POLLOUT), 0};
      if (poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000))) < 0 && errno != EINTR) return false;
    }
    return true;
  }
};

// A pool of worker threads for complete requests; threads start as requests
// come, so that an idle server holds none.
class TPool {
 public:
  explicit TPool(std::size_t size) : max_(std::max<std::size_t>(1, size)) {}
  ~TPool() { Stop(); }

  // False when `maxQueued` requests wait already.
  bool Post(std::function<void()> job, std::size_t maxQueued) {
    std::lock_guard lock(mutex_);
    // A full queue refuses at once and does not block, since the caller is the I/O thread that
    // serves every other connection.
    if (stopped_ || jobs_.size() >= maxQueued) return false;
    jobs_.push_back(std::move(job));
    // idle_ counts the threads free to take a job, and the queue already includes the new one.
    // With one idle thread and two queued jobs 1 < 2 starts another thread, until max_ is reached.
    // The new thread counts as idle from here, before it runs, so that the next Post does not
    // start one too many.
    if (idle_ < jobs_.size() && threads_.size() < max_) {
      ++idle_;
      threads_.emplace_back([this] { Work(); });
    }
    ready_.notify_one();
    return true;
  }

  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    ready_.notify_all();
    // Joined without the lock, which the workers need to finish. The list is emptied afterwards,
    // so the destructor's second Stop finds nothing to join.
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void Work() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stopped_ || !jobs_.empty(); });
        // Reached with an empty queue only once stopped_ is set, so jobs accepted before Stop are
        // still run.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        --idle_;
      }
      // Runs without the lock, so that other workers and Post go on meanwhile. A job must not
      // throw: an exception leaving a thread's function ends the process. Work catches what a
      // handler throws.
      job();
      std::lock_guard lock(mutex_);
      ++idle_;
    }
  }

  const std::size_t max_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace
THttpsServerOptions LoadHttpsServerOptions(const std::string& programFolder) {
  const IniFile ini(programFolder + "Option.ini");
  THttpsServerOptions o;
  const auto read = [&](const char* key) { return Trim(ini.ReadString("HttpsServer", key, "")); };
  // Relative names are appended to the program folder as they stand, so the folder must end in a
  // slash. An empty name stays empty: an empty Certificate is how Start and Accept recognise plain
  // HTTP.
  const auto inFolder = [&](const std::string& name) {
    return name.empty() || name[0] == '/' ? name : programFolder + name;
  };
  o.Listen = read("Listen");
  o.Certificate = inFolder(read("Certificate"));
  o.PrivateKey = inFolder(read("PrivateKey"));
  o.AllowedHosts = read("AllowedHosts");
  o.TrustedProxies = read("TrustedProxies");
  o.BasePath = read("BasePath");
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
  // At most five digits get here, so the number is 99999 at most and stoi cannot overflow; the
  // range is checked after. Port 0 passes: the system then chooses one, which Start reads back.
  port = std::stoi(portText);
  return port <= 65535;
}

struct THttpsServer::Impl {
  struct TRoute {
    std::string method;
    std::regex pattern;
    THandler handler;
  };
  // What a worker or a stream thread hands back to the I/O thread.
  struct TDone {
    std::uint64_t id = 0;
    int pool = 0;
    std::string client;
    std::string answer;
    bool close = false;
    std::unique_ptr<httplib::Response> stream;  // an answer from a chunked content provider
    std::unique_ptr<TConn> ended;               // a stream's connection, to be closed
    std::thread::id thread;
    Clock::duration hold{};                     // HoldAnswer's pause
    bool proven = false;                        // a key answered 2xx
  };
  struct TCount {
    // Every handshake is also counted in `open`, so an entry whose `open` reaches 0 has no
    // handshakes left and can be erased.
    std::size_t open = 0, handshakes = 0;
  };

  Impl(THttpsServerOptions o, THttpsLimits l)
      : options(std::move(o)), limits(l), pools{TPool(l.KeyWorkers), TPool(l.ConsoleWorkers)} {}

  THttpsServerOptions options;
  THttpsLimits limits;
  std::vector<TRoute> routes;
  std::vector<std::string> served;  // Serves(), for the 404 answer
  TPeerFilter allowed, proxies;
  std::string basePath;
  std::string host, address;
  int port = 0;
  int listenFd = -1, epollFd = -1, wakeFd = -1;
  std::thread io;
  std::atomic<bool> stopping{false};
  std::jthread watcher;
  // Separate pools keep slow or many console requests from taking the key operation's workers. The
  // index, 0 or 1, is the same in perClient, TDone and TConn.
  TPool pools[2];  // the key operation's, the console's

  std::mutex ctxMutex;  // ctx, expiry and the files' times
  TCtxPtr ctx;
  std::chrono::system_clock::time_point expiry{};
  std::chrono::system_clock::rep certTime = 0, keyTime = 0;

  std::mutex doneMutex;
  std::vector<TDone> done;

  // The I/O thread's own.
  std::unordered_map<std::uint64_t, std::unique_ptr<TConn>> conns;
  // Ids of closed connections, erased from `conns` at the start of the next turn. Erasing at once
  // would break the loops that walk `conns` and the callers that still hold a TConn&.
  std::vector<std::uint64_t> dead;
  std::unordered_map<std::string, TCount> perAddress;
  // Requests per client that are queued, running or held, by pool. Dispatch adds one; OnDone or
  // Unhold takes it off again, exactly once for each request.
  std::unordered_map<std::string, std::size_t> perClient[2];
  std::unordered_map<std::thread::id, std::thread> streams;
  std::uint64_t nextId = 2;  // 0: the listener, 1: the wake-up
  std::size_t cap = 0;
  bool listening = false;
  Clock::time_point acceptResumes{};
  TLogLimit refusedLog, unreadLog, capLog;
  char readBuffer[16384];
  // Kept connections to look at again after this turn: a request may wait in their buffers.
  std::vector<std::uint64_t> again;

  // Returns a copy of the pointer, so the context stays alive for the caller even if
  // CheckCertificate replaces it right after.
  TCtxPtr Context() {
    std::lock_guard lock(ctxMutex);
    return ctx;
  }

  // Makes wakeFd readable, which ends the I/O thread's epoll_wait. The eventfd adds up its writes,
  // so several wake-ups before one read count as one.
  void Wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wakeFd, &one, sizeof one);
  }

  // The entry must be in the list before the wake-up; the other way round, the I/O thread could
  // wake, find nothing and sleep again.
  void Hand(TDone d) {
    {
      std::lock_guard lock(doneMutex);
      done.push_back(std::move(d));
    }
    Wake();
  }

  // ---- connections

  void Interest(TConn& c, std::uint32_t events) {
    // Epoll reports errors and hang-ups even for an empty event mask, so a connection with nothing
    // to wait for is taken out altogether. Left in, a client that hung up would wake the loop
    // again and again while a worker still has its request.
    if (events == 0) {
      if (c.registered) epoll_ctl(epollFd, EPOLL_CTL_DEL, c.fd, nullptr);
      c.registered = false;
      c.interest = 0;
      return;
    }
    if (c.registered && c.interest == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = c.id;
    epoll_ctl(epollFd, c.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &ev);
    c.registered = true;
    c.interest = events;
  }

  bool Reading(const TConn& c) const {
    return c.state == TState::Waiting || c.state == TState::Header || c.state == TState::Body;
  }

  // Takes the connection off its address's counts. Accept does not count trusted proxies, so they
  // are skipped here too; the rest must come through here once, when the connection ends.
  void Release(const TConn& c) {
    if (c.proxy) return;
    const auto at = perAddress.find(c.peer);
    if (at == perAddress.end()) return;
    if (c.handshaking) --at->second.handshakes;
    if (--at->second.open == 0) perAddress.erase(at);
  }

  // Ends a connection; it is freed after the turn, so a caller may still look at it.
  void Close(TConn& c) {
    if (c.fd < 0) return;
    Interest(c, 0);
    Release(c);
    // A held answer has already been through OnDone, so its request is uncounted here. A Working
    // connection keeps its count: the worker's TDone still comes and OnDone takes it off.
    if (c.state == TState::Held) Unhold(c);
    c.handshaking = false;
    if (c.ssl != nullptr) {
      SSL_free(c.ssl);
      c.ssl = nullptr;
    }
    close(c.fd);
    c.fd = -1;
    dead.push_back(c.id);
  }

  bool Closed(const TConn& c) const { return c.fd < 0; }

  // Room for a new connection: the one of `peer` (anyone's when empty) that
  // has sent least, the oldest of those, is closed; a connection that was
  // answered a key only when no other is left. False when every one is being answered.
  bool Evict(const std::string& peer, bool handshakesOnly) {
    // Lower ranks go first: 0 for an idle connection or one that has sent nothing, 1 for a
    // handshake, 2 for a request partly read. A proven connection gets 3 more, so an idle one
    // ranks 3, behind a stranger's half-sent request at 2. States in which an answer is being made
    // or sent are passed over.
    TConn* pick = nullptr;
    int pickRank = 0;
    for (auto& [id, p] : conns) {
      TConn& c = *p;
      if (Closed(c) || (!peer.empty() && (c.peer != peer || c.proxy))) continue;
      int rank;
      if (c.state == TState::Handshake)
        rank = 1;
      else if (handshakesOnly)
        continue;
      else if (c.state == TState::Waiting || (c.state == TState::Header && c.in.empty()))
        rank = 0;
      else if (c.state == TState::Header || c.state == TState::Body)
        rank = 2;
      else
        continue;
      // Newest last within a rank: a client's connection just made gets its time to send.
      if (c.proven) rank += 3;
      if (pick == nullptr || rank < pickRank || (rank == pickRank && c.since < pick->since)) {
        pick = &c;
        pickRank = rank;
      }
    }
    if (pick == nullptr) return false;
    Close(*pick);
    return true;
  }

  void Accept() {
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
      sockaddr_storage peerAddress{};
      socklen_t length = sizeof peerAddress;
      const int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peerAddress), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // The listener is level-triggered, so with a connection waiting and no descriptor to take
        // it, epoll would report it without pause. It is taken out until acceptResumes, when Loop
        // puts it back. Other errors, such as nothing more to accept, just end this turn.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          capLog.Write("HTTPS: no descriptor left for a new connection; the listener rests");
          acceptResumes = Clock::now() + kAcceptPause;
          epoll_ctl(epollFd, EPOLL_CTL_DEL, listenFd, nullptr);
          listening = false;
        }
        return;
      }
      // From here the TConn owns the socket: each `continue` before the move into `conns` destroys
      // it and so closes the descriptor.
      auto c = std::make_unique<TConn>();
      c->fd = fd;
      c->peer = AddressText(peerAddress, c->peerPort);
      asio::error_code ec;
      const asio::ip::address peer = asio::ip::make_address(c->peer, ec);
      c->proxy = !ec && proxies.Allows(peer);
      // Refused before any TLS byte: a stranger costs an accept and a close.
      if (ec || (!c->proxy && !allowed.Allows(peer))) {
        refusedLog.Write("HTTPS: refused " + c->peer + " at connect (not in [HttpsServer] AllowedHosts)");
        continue;
      }
      const TCtxPtr tls = options.Certificate.empty() ? nullptr : Context();
      // Streams have left `conns` but still hold a descriptor, so both tables count towards the
      // cap.
      if (conns.size() + streams.size() >= cap && !Evict("", false)) {
        capLog.Write("HTTPS: " + std::to_string(cap) + " connections open, each being answered: " + c->peer +
                     " closed");
        continue;
      }
      if (!c->proxy) {
        if (perAddress[c->peer].open >= limits.MaxPerAddress && !Evict(c->peer, false)) {
          capLog.Write("HTTPS: " + c->peer + " has " + std::to_string(limits.MaxPerAddress) +
                       " connections being answered: one more closed");
          continue;
        }
        // At the limit the address's oldest unfinished handshake makes room for the new one, so a
        // client that opens connections and abandons them displaces its own.
        if (tls && perAddress[c->peer].handshakes >= limits.MaxHandshakesPerAddress) Evict(c->peer, true);
        // Looked up only after the evictions: closing an address's last connection erases its
        // entry, and a reference taken earlier would dangle.
        TCount& count = perAddress[c->peer];
        ++count.open;
        if (tls) ++count.handshakes, c->handshaking = true;
      }
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      sockaddr_storage selfAddress{};
      socklen_t selfLength = sizeof selfAddress;
      getsockname(fd, reinterpret_cast<sockaddr*>(&selfAddress), &selfLength);
      c->self = AddressText(selfAddress, c->selfPort);
      c->id = nextId++;
      c->since = Clock::now();
      // One deadline covers the handshake and the first request's header together, so a slow
      // handshake leaves less time for the header.
      c->deadline = c->since + limits.HeaderTimeout;
      TConn& conn = *c;
      conns.emplace(c->id, std::move(c));
      if (tls) {
        conn.state = TState::Handshake;
        conn.ssl = SSL_new(tls.get());
        if (conn.ssl == nullptr || SSL_set_fd(conn.ssl, fd) != 1) {
          Close(conn);
          continue;
        }
        SSL_set_accept_state(conn.ssl);
        Handshake(conn);
      } else {
        conn.state = TState::Header;
        ReadSome(conn);
      }
    }
  }

  void Handshake(TConn& c) {
    ERR_clear_error();
    const int r = SSL_accept(c.ssl);
    if (r == 1) {
      // Clearing the flag along with the count keeps Release from taking the same handshake off
      // again.
      if (c.handshaking && !c.proxy) --perAddress[c.peer].handshakes;
      c.handshaking = false;
      c.state = TState::Header;  // the header's deadline runs on from accept
      ReadSome(c);
      return;
    }
    const int e = SSL_get_error(c.ssl, r);
    if (e == SSL_ERROR_WANT_READ)
      Interest(c, EPOLLIN);
    else if (e == SSL_ERROR_WANT_WRITE)
      Interest(c, EPOLLOUT);
    else
      Close(c);  // no close_notify on a session that never was
  }

  // Reads what the peer has sent, within the part's byte budget, then parses it.
  void ReadSome(TConn& c) {
    char* const buffer = readBuffer;
    while (Reading(c)) {
      // The budget bounds what one client can make the server keep in memory. A body of declared
      // length gets exactly that many bytes; a header and a chunked body get one byte past their
      // limit, by which Advance sees that it was passed.
      std::size_t budget;
      if (c.state == TState::Body)
        budget = c.chunked ? limits.MaxRequestBody + kChunkFraming + 1 : c.length;
      else
        budget = limits.MaxRequestHeader + 1;
      if (c.in.size() >= budget) break;
      const ssize_t n = c.Read(buffer, std::min(sizeof readBuffer, budget - c.in.size()));
      if (n == -2) break;
      if (n <= 0) {  // the peer's end: what it left unfinished is owed nothing
        Close(c);
        return;
      }
      // The bytes are gathered first and parsed after the loop, so Advance works on everything
      // that has come so far.
      c.in.append(buffer, static_cast<std::size_t>(n));
    }
    Advance(c);
    if (!Closed(c) && Reading(c))
      Interest(c, EPOLLIN | (c.sslWantsWrite || c.outAt < c.out.size() ? EPOLLOUT : 0u));
  }

  void Advance(TConn& c) {
    if (c.state == TState::Waiting) {
      // An idle connection keeps its keep-alive deadline until a first byte arrives; from then on
      // the whole header has HeaderTimeout, however slowly the bytes drip in.
      if (c.in.empty()) return;
      c.state = TState::Header;
      c.since = Clock::now();
      c.deadline = c.since + limits.HeaderTimeout;
    }
    if (c.state == TState::Header) {
      const std::size_t lineEnd = c.in.find('\n');
      // Without a line end, 8192 + 32 = 8224 bytes are allowed: the longest target and a little
      // for the rest of the request line. Past that the answer is 414, with no wait for the line
      // to end.
      if (lineEnd == std::string::npos) {
        if (c.in.size() > limits.MaxRequestHeader || c.in.size() > kMaxTarget + 32)
          return Fail(c, 414, "The request's URI is longer than this server takes");
        return;
      }
      // A bare LF would let another reader of the bytes see other lines than this one.
      for (std::size_t at = c.in.find('\n'); at != std::string::npos && at <= limits.MaxRequestHeader;
           at = c.in.find('\n', at + 1))
        if (at == 0 || c.in[at - 1] != '\r') return Fail(c, 400, "A line of the request ends without CR LF");
      const std::size_t end = c.in.find("\r\n\r\n");
      if (end == std::string::npos || end + 4 > limits.MaxRequestHeader) {
        if (c.in.size() <= limits.MaxRequestHeader && end == std::string::npos) return;
        if (lineEnd > kMaxTarget) return Fail(c, 414, "The request's URI is longer than this server takes");
        return Fail(c, 431, "The request's header is larger than the " +
                                std::to_string(limits.MaxRequestHeader / 1024) + " KiB this server takes");
      }
      // The block ends before the blank line, so its last header line carries no CR LF. What stays
      // in `in` is the start of the body or, without a body, the next request.
      const std::string block = c.in.substr(0, end);
      c.in.erase(0, end + 4);
      if (!ParseHeader(c, block)) return;
      c.state = TState::Body;
      c.since = Clock::now();
      c.deadline = c.since + limits.BodyTimeout;
      // The interim answer is sent only while a body is expected and none of it has come; a client
      // that has begun to send needs no invitation. It goes through `out`, so a final answer
      // written later follows it in order.
      if ((c.chunked || c.length > 0) && c.in.empty() && EqualsNoCase(c.req->get_header_value("Expect"), "100-continue")) {
        c.out += "HTTP/1.1 100 Continue\r\n\r\n";
        Flush(c);
        if (Closed(c)) return;
      }
    }
    if (c.state != TState::Body) return;
    if (c.chunked) {
      const int r = Dechunk(c);
      if (r < 0) return;
      if (r == 0) {
        if (c.in.size() > limits.MaxRequestBody + kChunkFraming)
          Fail(c, 413, "The request's body is larger than the " + std::to_string(limits.MaxRequestBody / 1024) +
                           " KiB this server takes");
        return;
      }
    } else {
      // A request without a body has length 0 and goes straight on to Dispatch. Bytes past the
      // length stay in `in` for the next request.
      if (c.in.size() < c.length) return;
      c.req->body = c.in.substr(0, c.length);
      c.in.erase(0, c.length);
    }
    Dispatch(c);
  }

  // The chunked body in c.in: 1 when whole (moved to the request), 0 for more, -1 refused.
  int Dechunk(TConn& c) {
    // Starts again from the first chunk on every call and leaves c.in alone until the body is
    // whole, so no progress is kept between reads. "5 CRLF hello CRLF 0 CRLF CRLF" is read as a
    // size at 0, data at 3, a size at 10 and the end at 15, and 15 bytes are then removed.
    std::string body;
    std::size_t at = 0;
    while (true) {
      const std::size_t eol = c.in.find("\r\n", at);
      if (eol == std::string::npos) {
        if (c.in.size() - at > kMaxChunkLine) return Fail(c, 400, "A chunk's size line does not read"), -1;
        return 0;
      }
      std::string_view line(c.in.data() + at, eol - at);
      line = line.substr(0, line.find(';'));
      // Eight hexadecimal digits are at most 4294967295, which a 64-bit size_t holds with room to
      // spare, so the sum with the body's size below cannot wrap round.
      if (line.empty() || line.size() > 8 || line.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
        return Fail(c, 400, "A chunk's size does not read as hexadecimal"), -1;
      const std::size_t size = std::stoul(std::string(line), nullptr, 16);
      at = eol + 2;
      if (size == 0) {
        // The trailer: lines up to an empty one, none of them used.
        while (true) {
          const std::size_t next = c.in.find("\r\n", at);
          if (next == std::string::npos) return 0;
          const bool last = next == at;
          at = next + 2;
          if (last) break;
        }
        c.req->body = std::move(body);
        c.in.erase(0, at);
        return 1;
      }
      if (body.size() + size > limits.MaxRequestBody)
        return Fail(c, 413, "The request's body is larger than the " + std::to_string(limits.MaxRequestBody / 1024) +
                                " KiB this server takes"),
               -1;
      // The chunk counts only when its data and the CR LF after it are all here.
      if (c.in.size() < at + size + 2) return 0;
      if (c.in.compare(at + size, 2, "\r\n") != 0) return Fail(c, 400, "A chunk is longer than its size"), -1;
      body.append(c.in, at, size);
      at += size + 2;
    }
  }

  // The request line and the header lines, strictly; false when refused (answered).
  bool ParseHeader(TConn& c, const std::string& block) {
    auto req = std::make_unique<httplib::Request>();
    std::size_t at = block.find("\r\n");
    const std::string line = block.substr(0, at);
    // When there is no first space, sp2 takes over npos from sp1, so the one test below covers a
    // missing first space, a missing second one and a third too many.
    const std::size_t sp1 = line.find(' '), sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos || line.find(' ', sp2 + 1) != std::string::npos)
      return Fail(c, 400, "The request line does not read as METHOD target HTTP/1.1"), false;
    req->method = line.substr(0, sp1);
    req->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    req->version = line.substr(sp2 + 1);
    if (req->target.size() > kMaxTarget) return Fail(c, 414, "The request's URI is longer than this server takes"), false;
    if (req->method.empty() || !std::all_of(req->method.begin(), req->method.end(), TokenChar) ||
        req->target.empty() || req->target[0] != '/' ||
        !std::all_of(req->target.begin(), req->target.end(), [](char ch) { return ch > 0x20 && ch < 0x7F; }) ||
        (req->version != "HTTP/1.1" && req->version != "HTTP/1.0"))
      return Fail(c, 400, "The request line does not read as METHOD target HTTP/1.1"), false;
    // `at` is the line break before the next field and npos after the last one; a block of just a
    // request line skips the loop.
    while (at != std::string::npos) {
      const std::size_t from = at + 2;
      at = block.find("\r\n", from);
      const std::string_view field(block.data() + from, (at == std::string::npos ? block.size() : at) - from);
      if (field.empty() || field[0] == ' ' || field[0] == '\t')
        return Fail(c, 400, "A header line is folded onto the line before it"), false;
      const std::size_t colon = field.find(':');
      if (colon == std::string_view::npos || colon == 0)
        return Fail(c, 400, "A header line has no name and colon"), false;
      const std::string_view name = field.substr(0, colon);
      if (!std::all_of(name.begin(), name.end(), TokenChar))
        return Fail(c, 400, "A header's name holds a space or a byte a name cannot"), false;
      std::string_view value = field.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      if (std::any_of(value.begin(), value.end(), [](char ch) {
            const auto u = static_cast<unsigned char>(ch);
            return (u < 0x20 && u != '\t') || u == 0x7F;
          }))
        return Fail(c, 400, "A header's value holds a control character"), false;
      req->headers.emplace(std::string(name), std::string(value));
    }
    // Two of these would be read one way here and another by a proxy in front.
    for (const char* single : {"Authorization", "Host", "Content-Type", "Cookie", "Origin", "X-Console-Token"})
      if (req->get_header_value_count(single) > 1)
        return Fail(c, 400, std::string(single) + " is given more than once"), false;
    if (req->version == "HTTP/1.1" && !req->has_header("Host"))
      return Fail(c, 400, "The request names no Host"), false;
    // A body framed two ways, or coded, is refused before it is read.
    const std::string coding = req->get_header_value("Content-Encoding");
    const std::string transfer = req->get_header_value("Transfer-Encoding");
    const std::string length = req->get_header_value("Content-Length");
    if (req->get_header_value_count("Content-Length") > 1 || req->get_header_value_count("Transfer-Encoding") > 1 ||
        (req->has_header("Content-Length") && req->has_header("Transfer-Encoding")))
      return Fail(c, 400, "The request's body is framed more than once (Content-Length, Transfer-Encoding)"), false;
    // Digits alone are let through, so no sign, space or list gets to stoull, and 18 of them stay
    // below what 64 bits hold.
    if (req->has_header("Content-Length") &&
        (length.empty() || length.size() > 18 || length.find_first_not_of("0123456789") != std::string::npos))
      return Fail(c, 400, "Content-Length is not a number of bytes"), false;
    if (req->get_header_value_count("Content-Encoding") > 1)
      return Fail(c, 415, "Content-Encoding is given more than once: send the body uncompressed, without it"), false;
    if (!transfer.empty() && !EqualsNoCase(transfer, "chunked"))
      return Fail(c, 400, "This Transfer-Encoding is not served: send the body as it is, or chunked"), false;
    if (!coding.empty() && !EqualsNoCase(coding, "identity"))
      return Fail(c, 415, "This Content-Encoding is not served: send the body uncompressed"), false;
    c.chunked = !transfer.empty();
    c.length = length.empty() ? 0 : std::stoull(length);
    if (c.length > limits.MaxRequestBody)
      return Fail(c, 413, "The request's body is larger than the " + std::to_string(limits.MaxRequestBody / 1024) +
                              " KiB this server takes"),
             false;
    // The path as the routes see it: decoded, and text a log or a JSON answer can hold.
    const std::size_t query = req->target.find('?');
    // An encoded slash or backslash would name one path to a proxy in front and another here.
    const std::string rawPath = req->target.substr(0, query);
    for (const char* hidden : {"%2f", "%2F", "%5c", "%5C"})
      if (rawPath.find(hidden) != std::string::npos)
        return Fail(c, 400, "The request's path holds an encoded slash or backslash"), false;
    // Decoded after the search for encoded slashes, because afterwards such a slash looks like any
    // other. A plus sign in the path stays a plus sign.
    req->path = httplib::detail::decode_url(rawPath, false);
    if (query != std::string::npos) httplib::detail::parse_query_text(req->target.substr(query + 1), req->params);
    bool readable = ValidUtf8(req->path) && !HasControl(req->path);
    for (const auto& [key, value] : req->params) readable = readable && ValidUtf8(key) && ValidUtf8(value);
    if (!readable) return Fail(c, 400, "The request's path is not UTF-8 text"), false;
    // The client: the peer, or behind a trusted proxy the nearest address it was forwarded for.
    c.client = c.peer;
    if (c.proxy) {
      std::string forwarded;
      for (std::size_t i = 0, n = req->get_header_value_count("X-Forwarded-For"); i < n; ++i)
        forwarded += (i == 0 ? "" : ",") + req->get_header_value("X-Forwarded-For", i);
      std::string_view rest = forwarded;
      // Reads the list from its right end, where the nearest proxy wrote, and goes left while the
      // entries are trusted proxies. With "A, B" and B trusted the client is A; with B not trusted
      // it is B, and A, which the client could have invented, is not looked at. If all entries are
      // trusted, the leftmost stays.
      while (!rest.empty()) {
        const std::size_t comma = rest.rfind(',');
        std::string entry = Trim(std::string(rest.substr(comma == std::string_view::npos ? 0 : comma + 1)));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
        if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
        asio::error_code ec;
        asio::ip::address a = asio::ip::make_address(entry, ec);
        if (ec) return Fail(c, 400, "X-Forwarded-For does not read as addresses"), false;
        // A mapped IPv6 form is turned into plain IPv4, as AddressText does for peers, so that
        // filters and per-client counts see one spelling of an address.
        if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
        c.client = a.to_string();
        if (!proxies.Allows(a)) break;
      }
      asio::error_code ec;
      // At connect a proxy skipped the AllowedHosts check, so it is made here on the forwarded
      // client. Without an X-Forwarded-For the client is the proxy itself, which must then be
      // allowed too.
      if (!allowed.Allows(asio::ip::make_address(c.client, ec)) || ec) {
        refusedLog.Write("HTTPS: refused " + c.client + " through " + c.peer + " (not in [HttpsServer] AllowedHosts)");
        return Fail(c, 403, "This address may not use the lock server's HTTPS service"), false;
      }
    }
    req->remote_addr = c.client;
    // The port is known for a direct peer alone; for a forwarded client it is 0.
    req->remote_port = c.client == c.peer ? c.peerPort : 0;
    req->local_addr = c.self;
    req->local_port = c.selfPort;
    c.req = std::move(req);
    return true;
  }

  // A route takes the whole request, on its pool.
  void Dispatch(TConn& c) {
    httplib::Request& req = *c.req;
    const bool head = req.method == "HEAD";
    // HEAD is matched against the GET routes and runs the same handler; Serialize then leaves out
    // the body but gives its length.
    const std::string& method = head ? std::string("GET") : req.method;
    const TRoute* route = nullptr;
    // The pattern must match the whole path, and the first fitting route in order of registration
    // wins. regex_match also fills req.matches with the groups the handler can read.
    for (const TRoute& r : routes)
      if (r.method == method && std::regex_match(req.path, req.matches, r.pattern)) {
        route = &r;
        break;
      }
    // `served` counts the answers already finished, so with 999 of them 999 + 1 reaches the limit
    // and the thousandth answer closes the connection.
    const bool close = req.version == "HTTP/1.0" || EqualsNoCase(req.get_header_value("Connection"), "close") ||
                       c.served + 1 >= kKeepAliveMaxCount || stopping;
    if (route == nullptr) {
      // No route took it: say what is served, so that a wrong base URL or method shows as such.
      std::string detail = req.method + " " + req.path + " is not served here; this server serves ";
      for (std::size_t i = 0; i < served.size(); ++i) detail += (i == 0 ? "" : " and ") + served[i];
      if (served.empty()) detail += "nothing";
      return Answer(c, 404, detail, close);
    }
    const std::string type = req.get_header_value("Content-Type");
    if (req.method == "POST" && !ConsolePath(req.path) && !JsonMediaType(type))
      return Answer(c, 415, "The body must be JSON, sent as Content-Type application/json; " +
                                (type.empty() ? std::string("this request names no Content-Type")
                                              : "this request's is " + type),
                    close);
    const int pool = ConsolePath(req.path) ? 1 : 0;
    // Indexing makes an entry of 0 when the client has none, so each refusal below erases it again
    // if it is still 0; otherwise the map would grow with every address refused.
    std::size_t& mine = perClient[pool][c.client];
    if (mine >= limits.MaxPerClient) {
      capLog.Write("HTTPS: " + c.client + " has " + std::to_string(mine) + " requests waiting or running: one more refused");
      if (mine == 0) perClient[pool].erase(c.client);
      return Answer(c, 503, "This address has too many requests under way; try again", true);
    }
    // std::function must be copyable, which a captured unique_ptr would prevent. The Request
    // object itself does not move, so the iterators in its `matches` still point into its own
    // path.
    std::shared_ptr<httplib::Request> request(std::move(c.req));
    const bool posted = pools[pool].Post(
        [this, id = c.id, pool, client = c.client, request, handler = &route->handler, head, close] {
          Work(id, pool, client, *request, *handler, head, close);
        },
        limits.MaxQueued);
    if (!posted) {
      if (mine == 0) perClient[pool].erase(c.client);
      capLog.Write("HTTPS: " + std::to_string(limits.MaxQueued) + " requests wait for a worker: one more refused");
      return Answer(c, 503, "The lock server is busy; try again", true);
    }
    // Added after Post without a race, even if the worker is already done: the count is taken off
    // in OnDone, which runs on this same thread.
    ++mine;
    c.state = TState::Working;
    // While a worker has the request nothing more is read, so the bytes of a next request wait in
    // the socket. Epoll is asked for writability only if an interim answer is still unsent.
    Interest(c, c.outAt < c.out.size() ? EPOLLOUT : 0u);
  }

  // On a worker.
  void Work(std::uint64_t id, int pool, const std::string& client, httplib::Request& req, const THandler& handler,
            bool head, bool close) {
    auto res = std::make_unique<httplib::Response>();
    try {
      handler(req, *res);
    } catch (const std::exception& e) {
      WriteLine("HTTPS: " + req.method + " " + req.path + " failed: " + e.what());
      // A fresh Response drops whatever headers, status or body the handler had set before it
      // threw.
      res = std::make_unique<httplib::Response>();
      res->status = 500;
      res->set_content("The lock server failed on this request; its log says why.\n", "text/plain");
    } catch (...) {
      WriteLine("HTTPS: " + req.method + " " + req.path + " failed: unknown exception");
      res = std::make_unique<httplib::Response>();
      res->status = 500;
      res->set_content("The lock server failed on this request; its log says why.\n", "text/plain");
    }
    // httplib starts a Response with status -1, so a handler that sets none means 200.
    if (res->status == -1) res->status = 200;
    Clock::duration hold{};
    // The pause travels as a header because a handler can reach nothing but the Response. It is
    // removed here, before the answer is put into bytes, and goes on as TDone::hold.
    if (res->has_header(kHoldHeader)) {
      hold = std::chrono::milliseconds(std::strtoll(res->get_header_value(kHoldHeader).c_str(), nullptr, 10));
      res->headers.erase(kHoldHeader);
    }
    Served(req, *res);
    TDone d;
    d.hold = hold;
    d.proven = pool == 0 && res->status >= 200 && res->status < 300;
    d.id = id;
    d.pool = pool;
    d.client = client;
    d.close = close;
    // A stream's Response must outlive this call, so it is handed over whole; any other answer is
    // put into bytes here, which keeps that work off the I/O thread.
    if (res->is_chunked_content_provider_ && res->content_provider_)
      d.stream = std::move(res);
    else
      d.answer = Serialize(*res, head, close);
    Hand(std::move(d));
  }

  std::string Serialize(const httplib::Response& res, bool head, bool close, bool chunked = false) const {
    std::string text = "HTTP/1.1 " + std::to_string(res.status) + " " + Reason(res.status) + "\r\n";
    // The headers that frame the message or govern the connection are skipped and written below
    // from the real body size and `close`, so a handler cannot contradict what is sent.
    for (const auto& [name, value] : res.headers) {
      if (EqualsNoCase(name, "content-length") || EqualsNoCase(name, "connection") || name == kHoldHeader ||
          EqualsNoCase(name, "transfer-encoding") || EqualsNoCase(name, "keep-alive"))
        continue;
      text += name + ": " + value + "\r\n";
    }
    if (!res.has_header("Cache-Control")) text += "Cache-Control: no-store\r\n";
    if (!res.has_header("X-Content-Type-Options")) text += "X-Content-Type-Options: nosniff\r\n";
    if (!options.Certificate.empty()) text += "Strict-Transport-Security: max-age=31536000\r\n";
    if (chunked)
      text += "Transfer-Encoding: chunked\r\n";
    else
      text += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
    if (close) text += "Connection: close\r\n";
    text += "\r\n";
    if (!head && !chunked) text += res.body;
    return text;
  }

  // An answer of the server's own, from the I/O thread.
  void Answer(TConn& c, int status, const std::string& detail, bool close) {
    httplib::Response res;
    res.status = status;
    res.set_content(ErrorBody(status, Reason(status), detail).dump(), kJson);
    if (status == 408 || status == 503) res.set_header("Retry-After", "1");
    c.req.reset();
    Write(c, Serialize(res, false, close), close);
  }

  // A request that cannot be served as read: its answer, and the connection's end.
  void Fail(TConn& c, int status, const std::string& detail) {
    if (status == 400) unreadLog.Write("HTTPS: a request from " + c.peer + " does not read: " + detail);
    // Once framing is in doubt, the bytes left over cannot be told from a next request; they are
    // dropped and the connection is closed after the answer.
    c.in.clear();
    Answer(c, status, detail, true);
  }

  void Write(TConn& c, std::string answer, bool close) {
    // Appended, not assigned, as part of an interim answer may still be waiting in `out`.
    c.out += answer;
    c.closeAfter = close;
    c.state = TState::Writing;
    c.deadline = Clock::now() + limits.WriteTimeout;
    Flush(c);
  }

  void Flush(TConn& c) {
    while (c.outAt < c.out.size()) {
      bool wantsRead = false;
      const ssize_t n = c.Write(c.out.data() + c.outAt, c.out.size() - c.outAt, wantsRead);
      if (n == -1) return Close(c);
      if (n == -2) {
        // With an answer due or being sent, only the direction the write needs is watched. In the
        // reading states, with an interim answer half sent, input is watched too, so that the body
        // can arrive meanwhile.
        if (c.state == TState::Writing || c.state == TState::Working || c.state == TState::Held)
          Interest(c, wantsRead ? EPOLLIN : EPOLLOUT);
        else
          Interest(c, EPOLLIN | EPOLLOUT);
        return;
      }
      c.outAt += static_cast<std::size_t>(n);
    }
    c.out.clear();
    c.outAt = 0;
    // Here the bytes sent were the interim answer; the real one is still to come, so the state is
    // kept and there is nothing to watch.
    if (c.state == TState::Working || c.state == TState::Held) return Interest(c, 0);
    if (c.state != TState::Writing) return;
    if (c.closeAfter) return Linger(c);
    ++c.served;
    c.state = TState::Waiting;
    c.since = Clock::now();
    c.deadline = c.since + limits.KeepAliveTimeout;
    c.chunked = false;
    c.length = 0;
    // The next request may already lie in `in` or inside the TLS session, where epoll does not see
    // it. Loop calls ReadSome for these ids later in the turn, which also asks for input again;
    // calling it from here would nest one call chain per waiting request.
    again.push_back(c.id);
  }

  // Closing with the client's bytes unread would reset the connection, and
  // a reset drops the answer from the client's buffer before it reads it.
  void Linger(TConn& c) {
    if (c.ssl != nullptr) SSL_shutdown(c.ssl);  // one close_notify; the peer's is not waited for
    shutdown(c.fd, SHUT_WR);
    c.state = TState::Lingering;
    c.deadline = Clock::now() + kLingerTime;
    Drain(c);
  }

  void Drain(TConn& c) {
    char discard[4096];
    while (true) {
      // Reads the socket directly, below TLS: the bytes are thrown away, so there is no need to
      // decrypt them. The end of the stream or an error closes the connection; otherwise the
      // linger deadline does.
      const ssize_t n = recv(c.fd, discard, sizeof discard, 0);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Interest(c, EPOLLIN);
      return Close(c);
    }
  }

  void OnEvent(TConn& c) {
    switch (c.state) {
      case TState::Handshake: return Handshake(c);
      case TState::Waiting:
      case TState::Header:
      case TState::Body:
        if (c.outAt < c.out.size()) Flush(c);
        if (!Closed(c)) ReadSome(c);
        return;
      case TState::Working:
      case TState::Held:
      case TState::Writing: return Flush(c);
      case TState::Lingering: return Drain(c);
      case TState::Streaming: return;
    }
  }

  void OnDeadline(TConn& c) {
    switch (c.state) {
      case TState::Header:
        return Fail(c, 408, "The request's header did not arrive within " +
                                std::to_string(std::chrono::ceil<std::chrono::seconds>(limits.HeaderTimeout).count()) +
                                " s");
      case TState::Body:
        return Fail(c, 408, "The request's body did not arrive within " +
                                std::to_string(std::chrono::ceil<std::chrono::seconds>(limits.BodyTimeout).count()) +
                                " s");
      // For a held answer the deadline is the end of its pause, not a failure. Unhold takes the
      // request off its client's count before the answer goes out.
      case TState::Held: {
        Unhold(c);
        return Write(c, std::move(c.held), c.heldClose || stopping);
      }
      case TState::Working:
      case TState::Streaming: return;
      // Handshakes, idle connections, unfinished answers and lingering ones are closed without a
      // word: there is no request to answer, or the answer is already under way or sent.
      default: return Close(c);
    }
  }

  void Uncount(int pool, const std::string& client) {
    const auto mine = perClient[pool].find(client);
    if (mine != perClient[pool].end() && --mine->second == 0) perClient[pool].erase(mine);
  }
  void Unhold(TConn& c) {
    Uncount(c.pool, c.client);
    c.state = TState::Writing;
  }

  void OnDone() {
    std::vector<TDone> list;
    {
      std::lock_guard lock(doneMutex);
      // The swap keeps the lock short: workers can hand in further answers while these are being
      // written.
      list.swap(done);
    }
    for (TDone& d : list) {
      if (d.ended) {
        const auto t = streams.find(d.thread);
        if (t != streams.end()) {
          // The thread hands in its TDone as its last act, so this join waits for little more than
          // its return.
          t->second.join();
          streams.erase(t);
        }
        Release(*d.ended);
        d.ended.reset();
        continue;
      }
      const auto at = conns.find(d.id);
      // The pause is dropped for a stream, when the server is stopping and when the client has
      // gone. In those cases the request is uncounted now; otherwise Unhold does it later.
      const bool hold = d.hold > Clock::duration::zero() && !d.stream && !stopping && at != conns.end() &&
                        !Closed(*at->second);
      // A held answer still counts among its client's requests: a source's paused failures bound its own requests.
      if (!hold) Uncount(d.pool, d.client);
      // The connection may have ended while the worker ran. Its answer is dropped, but the count
      // above has already been put right.
      if (at == conns.end() || Closed(*at->second)) continue;
      TConn& c = *at->second;
      c.proven = c.proven || d.proven;
      if (hold) {
        c.pool = d.pool;
        c.client = d.client;
        c.held = std::move(d.answer);
        c.heldClose = d.close;
        c.state = TState::Held;
        c.deadline = Clock::now() + d.hold;
        Interest(c, c.outAt < c.out.size() ? EPOLLOUT : 0u);
        continue;
      }
      if (!d.stream) {
        Write(c, std::move(d.answer), d.close || stopping);
        continue;
      }
      if (streams.size() >= limits.MaxStreams || stopping) {
        capLog.Write("HTTPS: " + std::to_string(streams.size()) + " event streams open: one more refused");
        Answer(c, 503, "Too many event streams are open; try again", true);
        continue;
      }
      Stream(at->second, std::move(d.stream));
      conns.erase(at);
    }
  }

  // An event stream: its connection goes to a thread of its own until it ends.
  void Stream(std::unique_ptr<TConn>& owned, std::unique_ptr<httplib::Response> answer) {
    // Taken out of epoll before the thread starts, so that the two threads do not touch the
    // connection at the same time. It comes back as TDone::ended, for the I/O thread to uncount
    // and free.
    Interest(*owned, 0);
    owned->state = TState::Streaming;
    std::thread t([this, conn = owned.release(), r = answer.release()] {
      std::unique_ptr<TConn> c(conn);
      std::unique_ptr<httplib::Response> res(r);
      const std::string head = Serialize(*res, false, true, true);
      bool ok = c->WriteAll(head.data(), head.size(), Clock::now() + limits.WriteTimeout);
      bool finished = false;
      std::size_t offset = 0;
      httplib::DataSink sink;
      sink.write = [&](const char* data, std::size_t size) {
        if (!ok) return false;
        // A chunk of size 0 marks the end of a chunked body, so an empty write sends nothing.
        if (size == 0) return true;
        char framing[32];
        // The size goes out in hexadecimal: 26 bytes are announced as "1a". `offset` counts the
        // payload without this framing.
        std::snprintf(framing, sizeof framing, "%zx\r\n", size);
        const std::string chunk = framing + std::string(data, size) + "\r\n";
        ok = c->WriteAll(chunk.data(), chunk.size(), Clock::now() + limits.WriteTimeout);
        offset += size;
        return ok;
      };
      sink.done = [&] { finished = true; };
      sink.is_writable = [&] { return ok && !stopping; };
      while (ok && !finished && !stopping) {
        // The browser went away: nothing to write tells it before the next keep-alive line.
        pollfd p{c->fd, POLLRDHUP, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) break;
        try {
          if (!res->content_provider_(offset, 0, sink)) break;
        } catch (const std::exception& e) {
          WriteLine(std::string("HTTPS: an event stream failed: ") + e.what());
          break;
        }
      }
      // The closing chunk is sent only after the provider has called done; without it the client
      // can tell that the stream was cut short.
      if (ok && finished) ok = c->WriteAll("0\r\n\r\n", 5, Clock::now() + limits.WriteTimeout);
      // The Response passes this flag to the provider's releaser when it is destroyed, so it is
      // set before the reset, which runs the releaser on this thread.
      res->content_provider_success_ = finished && ok;
      res.reset();
      if (c->ssl != nullptr && ok) SSL_shutdown(c->ssl);
      TDone d;
      d.ended = std::move(c);
      d.thread = std::this_thread::get_id();
      Hand(std::move(d));
    });
    // The id is taken before the move, after which `t` would have none. OnDone runs on this same
    // thread, so it finds the entry even if the stream ends at once.
    const std::thread::id tid = t.get_id();
    streams.emplace(tid, std::move(t));
  }

  void Loop() {
    bool stopSeen = false;
    epoll_event events[128];
    while (true) {
      if (stopping && !stopSeen) {
        stopSeen = true;
        if (listening) epoll_ctl(epollFd, EPOLL_CTL_DEL, listenFd, nullptr);
        listening = false;
        // Seen once, at the first turn after Stop. Connections without a whole request are closed
        // and held answers go out early; Close leaves `conns` as it is, so walking the map here is
        // allowed.
        for (auto& [id, c] : conns)
          if (!Closed(*c) && (c->state == TState::Handshake || Reading(*c))) Close(*c);
          else if (!Closed(*c) && c->state == TState::Held) OnDeadline(*c);
      }
      for (const std::uint64_t id : dead) conns.erase(id);
      dead.clear();
      // Both tables must be empty, so workers' answers have been dealt with and the stream threads
      // joined before the loop ends.
      if (stopSeen && conns.empty() && streams.empty()) break;
      auto now = Clock::now();
      if (!listening && !stopSeen && now >= acceptResumes) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = 0;
        epoll_ctl(epollFd, EPOLL_CTL_ADD, listenFd, &ev);
        listening = true;
      }
      // Sleeps until the nearest deadline or the listener's return, for one second at most. The
      // wait is rounded up to whole milliseconds, as rounding down would wake just before the
      // deadline and spin with a wait of 0.
      Clock::time_point next = now + 1s;
      if (!listening && !stopSeen) next = std::min(next, acceptResumes);
      for (auto& [id, c] : conns)
        if (c->state != TState::Working && c->state != TState::Streaming) next = std::min(next, c->deadline);
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
      const int n = epoll_wait(epollFd, events, 128, static_cast<int>(std::clamp<long long>(wait, 0, 1000)));
      for (int i = 0; i < n; ++i) {
        const std::uint64_t id = events[i].data.u64;
        if (id == 0) {
          if (!stopping) Accept();
        } else if (id == 1) {
          // The read sets the eventfd back to 0; left unread, it would end every following
          // epoll_wait at once.
          std::uint64_t count;
          [[maybe_unused]] const ssize_t r = read(wakeFd, &count, sizeof count);
        } else {
          const auto at = conns.find(id);
          // An earlier event of the same batch may have closed this connection, as Evict does from
          // Accept, so it is looked up and checked anew.
          if (at != conns.end() && !Closed(*at->second)) OnEvent(*at->second);
        }
      }
      OnDone();
      // Goes by index because ReadSome may answer at once, as with a 404, and append to `again`
      // while this loop runs; iterators would not survive that.
      for (std::size_t i = 0; i < again.size(); ++i) {
        const auto at = conns.find(again[i]);
        if (at != conns.end() && !Closed(*at->second) && at->second->state == TState::Waiting) ReadSome(*at->second);
      }
      again.clear();
      now = Clock::now();
      for (auto& [id, c] : conns)
        if (!Closed(*c) && c->state != TState::Working && c->state != TState::Streaming && c->deadline <= now)
          OnDeadline(*c);
    }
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
    // The times are read before the files, so a change made during the load differs from what is
    // stored and is picked up at the next check.
    const auto certNow = ModifiedAt(options.Certificate), keyNow = ModifiedAt(options.PrivateKey);
    std::chrono::system_clock::time_point end;
    {
      std::lock_guard lock(ctxMutex);
      if (certNow != certTime || keyNow != keyTime) {
        try {
          // A throw leaves `ctx` and `expiry` as they were. After a success new connections take
          // the new context, while open ones keep the session they have.
          TCtxPtr next = LoadTlsContext(options.Certificate, options.PrivateKey, end);
          ctx = std::move(next);
          expiry = end;
          WriteLine("HTTPS: certificate " + options.Certificate + " loaded, valid until " + StampText(end));
        } catch (const std::exception& e) {
          // Half-written renewal: the old certificate serves until the files read again.
          WriteNotice("HTTPS: " + std::string(e.what()) + "; the certificate loaded before still serves");
        }
        // Stored even after a failed load: the same unreadable files are then reported once and
        // tried again when either time changes, not at every check.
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
    : impl_(std::make_unique<Impl>(std::move(options), limits)) {
  // The operation's prefix behind a proxy that keeps its own; never the console's.
  std::string base = Trim(impl_->options.BasePath);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // "/lock/" becomes "/lock", and "/" becomes empty, which means no prefix. Get and Post use this
  // value, so it is set here and checked only in Start.
  impl_->basePath = base;
}

THttpsServer::~THttpsServer() { Stop(); }

namespace {
// Escapes what a regular expression would interpret, so that the prefix matches literally:
// "/lock.v1" becomes "/lock\.v1", whose dot no longer stands for any character.
std::string RegexText(const std::string& text) {
  std::string out;
  for (const char ch : text) {
    if (std::strchr(R"(\^$.|?*+()[]{})", ch) != nullptr) out += '\\';
    out += ch;
  }
  return out;
}
}  // namespace

// To be called before Start: the I/O thread reads the routes without a lock, and workers hold
// pointers to their handlers, which a growing vector would leave dangling.
void THttpsServer::Get(const std::string& pattern, THandler handler) {
  const std::string full = ConsolePath(pattern) ? pattern : RegexText(impl_->basePath) + pattern;
  impl_->routes.push_back({"GET", std::regex(full), std::move(handler)});
}
void THttpsServer::Post(const std::string& pattern, THandler handler) {
  const std::string full = ConsolePath(pattern) ? pattern : RegexText(impl_->basePath) + pattern;
  impl_->routes.push_back({"POST", std::regex(full), std::move(handler)});
}
void THttpsServer::Serves(const std::string& what) { impl_->served.push_back(what); }

// Checks the settings first and opens the socket after, so a bad setting throws before anything
// needs undoing. The threads start last, when the state they read is complete. The stopping flag
// and the pools are not reset, so one object serves for one start and one stop.
void THttpsServer::Start() {
  Impl& d = *impl_;
  const THttpsServerOptions& o = d.options;
  const auto fail = [](const std::string& why) { throw std::runtime_error("HTTPS server not started: " + why); };
  if (!ParseListenAddress(o.Listen, d.host, d.port))
    fail("[HttpsServer] Listen=" + o.Listen + " is not address:port (0.0.0.0:8443, 127.0.0.1:8080, [::]:8443)");
  const std::string& base = d.basePath;
  const bool baseReads =
      base.empty() || (base[0] == '/' && base.find("//") == std::string::npos && !ConsolePath(base) &&
                       base.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._~-") ==
                           std::string::npos);
  if (!baseReads)
    fail("[HttpsServer] BasePath=" + o.BasePath + " is not a path such as /lock (letters, digits, . _ ~ -; not /console)");
  asio::error_code ec;
  const asio::ip::address bindAddress = asio::ip::make_address(d.host, ec);
  const bool loopback = d.host == "localhost" || (!ec && bindAddress.is_loopback());
  if (o.Certificate.empty() && !loopback)
    fail("[HttpsServer] Listen=" + o.Listen + " is not a loopback address and no Certificate is set: plain HTTP "
         "is served only on 127.0.0.1 or ::1, for a reverse proxy in front; set Certificate and PrivateKey for HTTPS");
  if (!o.Certificate.empty()) {
    const std::string key = o.PrivateKey.empty() ? o.Certificate : o.PrivateKey;
    // A single PEM file may hold both certificate and key. The path is stored so that
    // CheckCertificate later watches and reloads the same file.
    d.options.PrivateKey = key;
    try {
      d.ctx = LoadTlsContext(o.Certificate, key, d.expiry);
    } catch (const std::exception& e) {
      fail(e.what());
    }
    d.certTime = ModifiedAt(o.Certificate);
    d.keyTime = ModifiedAt(key);
  }
  std::vector<std::string> unresolved;
  if (o.AllowedHosts.empty())
    d.allowed.AllowAny();
  else
    d.allowed = TPeerFilter::FromList(o.AllowedHosts, &TPeerFilter::ResolveHostName, &unresolved);
  for (const std::string& name : unresolved)
    WriteNotice("HTTPS: [HttpsServer] AllowedHosts name " + name + " does not resolve and is left out");
  unresolved.clear();
  d.proxies = TPeerFilter::FromList(o.TrustedProxies, &TPeerFilter::ResolveHostName, &unresolved);
  d.proxies.SetTrustLoopback(false);  // the console's own machine is a proxy only when listed
  for (const std::string& name : unresolved)
    WriteNotice("HTTPS: [HttpsServer] TrustedProxies name " + name + " does not resolve and is left out");

  // Half of what the open-file limit leaves: the XML port's connections need theirs too.
  const std::size_t files = OpenFileLimit();
  // The comparison keeps the unsigned subtraction from wrapping round. With a limit of 1024 and a
  // reserve of 100, say, the room is (1024 - 100) / 2 = 462; the cap is the smaller of that and
  // MaxConnections, but at least 16.
  const std::size_t room = files > DescriptorReserve(files) ? (files - DescriptorReserve(files)) / 2 : 0;
  d.cap = std::max<std::size_t>(16, std::min(d.limits.MaxConnections, room));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string portText = std::to_string(d.port);
  if (getaddrinfo(d.host.c_str(), portText.c_str(), &hints, &found) == 0) {
    // A name can resolve to several addresses; the first that can be bound is used and the loop
    // ends there. SO_REUSEADDR lets a restarted server bind while old connections on the port are
    // still timing out.
    for (addrinfo* a = found; a != nullptr && d.listenFd < 0; a = a->ai_next) {
      const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) continue;
      const int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 512) == 0)
        d.listenFd = fd;
      else
        close(fd);
    }
    freeaddrinfo(found);
  }
  if (d.listenFd < 0) fail("cannot listen on " + o.Listen + " (the port is in use, or the address is not this machine's)");
  // Asks the system for the port really bound, which matters when Listen names port 0.
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  getsockname(d.listenFd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
  AddressText(bound, d.port);
  d.address = (d.host.find(':') != std::string::npos ? "[" + d.host + "]" : d.host) + ":" + std::to_string(d.port);

  d.epollFd = epoll_create1(EPOLL_CLOEXEC);
  d.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  // Id 1 stands for the wake-up and 0 for the listener, which is why nextId starts at 2. Loop adds
  // the listener itself on its first turn.
  ev.data.u64 = 1;
  epoll_ctl(d.epollFd, EPOLL_CTL_ADD, d.wakeFd, &ev);
  d.io = std::thread([&d] {
    try {
      d.Loop();
    } catch (const std::exception& e) {
      WriteNotice(std::string("HTTPS: the server's I/O thread failed (") + e.what() + "): nothing more is served");
    }
  });

  SetHttpsServerState(d.address, d.ctx != nullptr, d.ctx ? StampText(d.expiry) : std::string());
  WriteLine(std::string(d.ctx ? "HTTPS" : "HTTP (loopback, for a reverse proxy)") + " server listening on " + d.address);
  if (d.ctx) {
    d.CheckCertificate();
    d.watcher = std::jthread([&d](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      while (!stop.stop_requested()) {
        std::unique_lock lock(m);
        // The predicate is false throughout, so the wait ends after the hour or as soon as a stop
        // is requested; Stop need not wait for the next check.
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
  // The watcher goes first, as it could otherwise report the server as running after the state has
  // been cleared below. A server that was not started, or is already stopped, returns at the next
  // test.
  if (d.watcher.joinable()) {
    d.watcher.request_stop();
    d.watcher.join();
  }
  if (!d.io.joinable()) return;
  d.stopping = true;
  d.Wake();
  // The I/O thread is joined before the pools stop, because it waits for the answers the workers
  // still owe. The descriptors are closed last: a worker finishing late writes to wakeFd.
  d.io.join();
  for (TPool& pool : d.pools) pool.Stop();
  close(d.listenFd);
  close(d.epollFd);
  close(d.wakeFd);
  d.listenFd = d.epollFd = d.wakeFd = -1;
  SetHttpsServerState("", false, "");
  WriteLine("HTTPS server stopped");
}

// Called by a handler on its Response. Work turns the header into a pause during which no worker
// is kept; a pause of zero or less sends the answer at once.
void HoldAnswer(httplib::Response& res, std::chrono::milliseconds pause) {
  res.set_header(kHoldHeader, std::to_string(pause.count()));
}

std::string THttpsServer::Address() const { return impl_->address; }
// After Start this is the port really bound, which differs from the setting when that was 0.
int THttpsServer::Port() const { return impl_->port; }
bool THttpsServer::Tls() const { return impl_->ctx != nullptr; }
const THttpsServerOptions& THttpsServer::Options() const { return impl_->options; }
std::chrono::system_clock::time_point THttpsServer::CertificateExpiry() const {
  // The watcher may be replacing the value at this moment, hence the lock.
  std::lock_guard lock(impl_->ctxMutex);
  return impl_->expiry;
}
