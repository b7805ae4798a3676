// The service's HTTPS server: one listening port for the parts of web/ (the
// cloud PMS key operation, the browser console). TLS 1.2 or newer from the
// hotel's PEM files, or plain HTTP on a loopback address for a reverse proxy
// in front. Every connection is bounded: the request's size, the time to read
// its header and its body, the time to write the answer, and the connections
// served at once; past a bound the client gets its HTTP error (400, 408, 413,
// 414, 431, 503) and the connection ends, so nothing else waits on it. The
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
// Patterns are std::regex matched against the whole path. Routes are added
// before Start, on one thread. A handler runs on the connection's own worker
// thread, with the request's body read in full (at most kMaxRequestBody); the
// AllowedHosts check and the bounds above have passed before it is called.
// It may take its time (a key on an encoder): the client's read of the answer
// is bounded after it returns. An exception from a handler is logged and
// answered 500.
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
  // From a request's first byte (or a new connection's) to the end of its
  // header, TLS handshake included; then to the end of its body.
  std::chrono::milliseconds HeaderTimeout{10000}, BodyTimeout{10000};
  // From the handler's return to the last byte of the answer.
  std::chrono::milliseconds WriteTimeout{10000};
  // An idle keep-alive connection is closed after this.
  std::chrono::milliseconds KeepAliveTimeout{30000};
  // Connections served at once (one worker thread each); one more is answered 503.
  std::size_t MaxConnections = 16;
};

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
