// The service's HTTPS server: one listening port for the parts of web/ (the
// cloud PMS key operation, the browser console). TLS 1.2 (AEAD suites only)
// or 1.3 from the hotel's PEM files, or plain HTTP on a loopback address for a
// reverse proxy in front.
//
// One I/O thread owns every connection until its request is whole: the
// AllowedHosts check at accept (before any TLS byte), the handshake, the
// header and the body, the idle time between requests, and the answer's
// write. A worker is taken only by a complete request: the key operation and
// the console each have a pool of their own, so the console's traffic never
// delays a key. Past a bound (the request's size, the deadline of its header,
// of its body, of the answer's write, the connections of one address) the
// client gets its HTTP error (400, 408, 413, 414, 431, 503) or is closed, and
// the connection ends; a request that does not read strictly as HTTP/1.1 is
// answered 400 and nothing after it on that connection is served. The
// server's own 4xx answers carry the cloud PMS's error body (JSON type, title,
// status, detail); a route's own answers are as it makes them. A POST route
// outside the console's paths (/ and /console...) is the cloud PMS's API and
// takes a JSON body only: any other Content-Type is answered 415 before the
// handler is called.
//
// Adding routes (another part of web/):
//
//   THttpsServer server(LoadHttpsServerOptions(folder));
//   server.Get("/console/status", [](const httplib::Request& req, httplib::Response& res) {
//     res.set_content(..., "application/json");
//   });
//   server.Post(R"(/console/cards/(\d+))", handler);  // req.matches[1]
//   server.Start();
//
// Patterns are std::regex matched against the whole (decoded) path; a pattern
// outside the console's paths is served under BasePath. Routes are added
// before Start, on one thread. A handler runs on a worker of its pool, with
// the request's body read in full (at most MaxRequestBody); req.remote_addr is
// the client (the forwarded address behind a trusted proxy). It may take its
// time (a key on an encoder): the client's read of the answer is bounded after
// it returns. An answer with a chunked content provider (an event stream) is
// written by a thread of its own, one per stream, at most MaxStreams. An
// exception from a handler is logged and answered 500.
//
// Routes are added in StartWebService (WebServiceUnit.cpp). web/ is built as
// the module quarvel-web.so, which the service loads only when Listen is set:
// a new source goes into QUARVEL_WEB_SOURCES (web/CMakeLists.txt), and a
// function of ours that only web/ calls must be kept in the program
// (kForWebModule in app/WebModuleUnit.cpp), which the module takes it from.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// The [HttpsServer] section of Option.ini, read at start-up.
struct THttpsServerOptions {
  std::string Listen;                   // "address:port" ("0.0.0.0:8443", "[::]:8443"); empty: no server
  std::string Certificate, PrivateKey;  // PEM files, relative to the program folder; no certificate: plain HTTP
  std::string AllowedHosts;             // as PmsAllowedHosts; empty: any peer
  // Reverse proxies whose X-Forwarded-For names the client (same form as AllowedHosts); empty: none.
  std::string TrustedProxies;
  // The key operation's path prefix behind a proxy that keeps its own ("/lock"); empty: none.
  std::string BasePath;
  std::string HotelId;                  // the hotel id the key operation answers for
  std::string ApiUser, ApiPassword;     // the key operation's Basic user; the password as an Argon2id hash
};

// Relative file names come back joined to `programFolder`.
THttpsServerOptions LoadHttpsServerOptions(const std::string& programFolder);

// "host:port" or "[v6]:port", port 0 to 65535; false when it does not read.
bool ParseListenAddress(const std::string& text, std::string& host, int& port);

struct THttpsLimits {
  // A key request is about 1 KiB; a console page posts less.
  std::size_t MaxRequestBody = 64 * 1024;
  // The request line and the header lines together.
  std::size_t MaxRequestHeader = 16 * 1024;
  // From accept (or a kept connection's first byte of its next request) to
  // the end of the header, TLS handshake included; then to the end of the body.
  std::chrono::milliseconds HeaderTimeout{10000}, BodyTimeout{10000};
  // From the handler's return to the last byte of the answer.
  std::chrono::milliseconds WriteTimeout{10000};
  // An idle keep-alive connection is closed after this.
  std::chrono::milliseconds KeepAliveTimeout{30000};
  // Connections open at once (lowered to what the open-file limit leaves), of
  // one peer address, and in their TLS handshake from one address. Past the
  // cap of an address (or the total) the address's (or anyone's) connection
  // that has sent least is closed for the new one; a trusted proxy has no
  // cap of its own.
  std::size_t MaxConnections = 512, MaxPerAddress = 128, MaxHandshakesPerAddress = 16;
  // Workers of the key operation and of the console; requests waiting for
  // them, and requests of one client address in one pool (waiting or
  // running). One more is answered 503.
  std::size_t KeyWorkers = 8, ConsoleWorkers = 8, MaxQueued = 64, MaxPerClient = 8;
  // Event streams open at once, each on a thread of its own.
  std::size_t MaxStreams = 48;
};
// Sends `res` only after `pause` (a failed login's slow-down): the
// connection waits in the I/O thread, not on a worker, and the answer still
// counts among its client's requests until it is sent. At the server's stop
// it goes out at once.
void HoldAnswer(httplib::Response& res, std::chrono::milliseconds pause);

class THttpsServer {
 public:
  using THandler = httplib::Server::Handler;

  explicit THttpsServer(THttpsServerOptions options, THttpsLimits limits = {});
  ~THttpsServer();
  THttpsServer(const THttpsServer&) = delete;
  THttpsServer& operator=(const THttpsServer&) = delete;

  void Get(const std::string& pattern, THandler handler);
  void Post(const std::string& pattern, THandler handler);
  // What a route serves, in words ("POST .../roomKeysOutbound (...)"): a request
  // that no route takes is answered 404 with these.
  void Serves(const std::string& what);

  // Loads the certificate, binds and starts serving; sets the server's state
  // in the operator status. Throws std::runtime_error with a sentence for the
  // operator when the settings, the files or the address do not serve.
  void Start();
  // Stops accepting, lets running requests answer, joins every thread.
  void Stop();

  // The bound "host:port" (the real port for Listen's port 0); empty before Start.
  std::string Address() const;
  int Port() const;
  bool Tls() const;
  const THttpsServerOptions& Options() const;

  // The certificate's end, read from the file at Start.
  std::chrono::system_clock::time_point CertificateExpiry() const;
  // A certificate that ends within this is an operator notice (at Start and daily).
  static constexpr std::chrono::hours kExpiryWarning{14 * 24};

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
