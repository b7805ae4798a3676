// pms-send: the PMS on the command line. Sends requests to the interface,
// each followed by a NUL, and prints the responses; with --listen it plays
// the PMS client that receives card notifications.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "CloudPms.h"
#include "FiasPms.h"

namespace {

using asio::ip::tcp;
using Millis = std::chrono::milliseconds;

constexpr int kDefaultPort = 8886;
constexpr const char* kDefaultHost = "127.0.0.1";
// The door lock answers after the encoder's exchange, well under a second;
// leave room for a slow encoder or a busy interface.
constexpr Millis kDefaultTimeout{10000};
constexpr std::size_t kReadChunk = 4096;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char* const kUsage =
    "usage: pms-send [--host H] [--port P] [--each] [--timeout MS] [--file F]... [MESSAGE]...\n"
    "       pms-send --listen PORT [--bind ADDR]\n"
    "       pms-send --fias-listen PORT [--together] [--encoding E] [--timeout MS] [RECORD]...\n"
    "       pms-send --room-key URL [OPTIONS]  (a cloud PMS's key request over HTTPS; --room-key --help)\n"
    "       pms-send --version | --help\n"
    "\n"
    "Sends each request (the files and messages in command-line order, or all of\n"
    "standard input as one request when none is given) followed by a NUL byte and\n"
    "prints each response on its own line. One connection for all requests, or one\n"
    "per request with --each. --timeout bounds connecting and each response\n"
    "(default 10000 ms). Defaults: host 127.0.0.1, port 8886.\n"
    "\n"
    "--listen PORT accepts connections on PORT (0: any free port) of the loopback\n"
    "address 127.0.0.1, or of ADDR with --bind (0.0.0.0 or :: for every address),\n"
    "and prints every message received, one per line; a message ends at a NUL\n"
    "byte or where its connection closes.\n"
    "\n"
    "--fias-listen PORT plays the PMS side of the key link on 127.0.0.1 (0: any\n"
    "free port): starts the link with LS on each connection, answers the lock's\n"
    "link start and alive checks with LA, then sends each RECORD (KR|KC1|KTN|...,\n"
    "without STX/ETX; none given: one a line from standard input) after the answer\n"
    "to the one before, or all at once with --together. Prints every record\n"
    "received on standard output and every record sent on standard error; ends\n"
    "when every record is answered (1 when none came within --timeout).\n"
    "--encoding (default UTF-8) is the code page on the wire.\n"
    "\n"
    "Exit status: 0 when every request was answered, 1 when any failed, 2 for a\n"
    "usage error.\n";

struct TRequest {
  std::string label;  // for messages on stderr
  std::string bytes;
};

struct TArguments {
  std::string host = kDefaultHost;
  int port = kDefaultPort;
  bool each = false;
  Millis timeout = kDefaultTimeout;
  std::optional<int> listenPort;
  std::optional<int> fiasPort;
  bool together = false;
  std::string encoding = "UTF-8";
  // Loopback unless asked: a listener left running must not open a port to the hotel network.
  std::optional<asio::ip::address> bindAddress;
  std::vector<TRequest> requests;
};

class TUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

int ParseNumber(const std::string& option, const std::string& text, long low, long high) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < low || value > high)
    throw TUsageError(option + " expects a number from " + std::to_string(low) + " to " + std::to_string(high) +
                      ", not '" + text + "'");
  return static_cast<int>(value);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw TUsageError("cannot read " + path);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw TUsageError("cannot read " + path);
  return bytes;
}

std::string ReadStandardInput() {
  std::string bytes;
  char chunk[kReadChunk];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) bytes.append(chunk, n);
  if (std::ferror(stdin)) throw TUsageError("cannot read standard input");
  return bytes;
}

TArguments ParseArguments(int argc, char** argv) {
  TArguments args;
  const auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) throw TUsageError(std::string(argv[i]) + " needs a value");
    return argv[++i];
  };
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsEnded || arg.empty() || arg[0] != '-') {
      args.requests.push_back({"request " + std::to_string(args.requests.size() + 1), arg});
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "--host") {
      args.host = value(i);
    } else if (arg == "--port") {
      args.port = ParseNumber(arg, value(i), 1, 65535);
    } else if (arg == "--each") {
      args.each = true;
    } else if (arg == "--timeout") {
      args.timeout = Millis(ParseNumber(arg, value(i), 1, 3600000));
    } else if (arg == "--file") {
      const std::string path = value(i);
      args.requests.push_back({"request " + std::to_string(args.requests.size() + 1) + " (" + path + ")",
                               ReadFile(path)});
    } else if (arg == "--fias-listen") {
      args.fiasPort = ParseNumber(arg, value(i), 0, 65535);
    } else if (arg == "--together") {
      args.together = true;
    } else if (arg == "--encoding") {
      args.encoding = value(i);
    } else if (arg == "--listen") {
      args.listenPort = ParseNumber(arg, value(i), 0, 65535);
    } else if (arg == "--bind") {
      const std::string text = value(i);
      asio::error_code ec;
      args.bindAddress = asio::ip::make_address(text, ec);
      if (ec) throw TUsageError("--bind expects an IPv4 or IPv6 address, not '" + text + "'");
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--version") {
      std::printf("pms-send %s\n", QUARVEL_VERSION);
      std::exit(0);
    } else {
      throw TUsageError("unknown option " + arg);
    }
  }
  if (args.listenPort && !args.requests.empty()) throw TUsageError("--listen takes no requests");
  if (args.bindAddress && !args.listenPort) throw TUsageError("--bind goes with --listen");
  if (args.fiasPort) return args;
  for (const auto& r : args.requests)
    if (r.bytes.find('\0') != std::string::npos)
      throw TUsageError(r.label + " holds a NUL byte, which would end it early on the wire");
  return args;
}

void PrintLine(std::string_view text) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void Complain(const std::string& text) { std::fprintf(stderr, "pms-send: %s\n", text.c_str()); }

// One connection to the interface. Each operation runs the context for at
// most the time-out and closes the socket when it runs out, as a blocking
// socket cannot be given a deadline portably.
class TClient {
 public:
  enum class TReply { Response, Closed, TimedOut };

  TClient(std::string host, int port, Millis timeout)
      : host_(std::move(host)), port_(port), timeout_(timeout), socket_(context_) {}

  void Connect() {
    const std::string where = host_ + ":" + std::to_string(port_);
    tcp::resolver resolver(context_);
    asio::error_code ec;
    const auto endpoints = resolver.resolve(host_, std::to_string(port_), ec);
    if (ec) throw std::runtime_error("cannot resolve host " + host_ + ": " + ec.message());
    asio::error_code result = asio::error::would_block;
    asio::async_connect(socket_, endpoints, [&](const asio::error_code& e, const tcp::endpoint&) { result = e; });
    if (!Run()) throw std::runtime_error("cannot connect to " + where + ": no answer within " + Timeout());
    if (result) throw std::runtime_error("cannot connect to " + where + ": " + result.message());
  }

  // False when the connection is gone or the write did not finish in time.
  bool Send(std::string_view bytes, std::string& reason) {
    asio::error_code result = asio::error::would_block;
    asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                      [&](const asio::error_code& e, std::size_t) { result = e; });
    if (!Run()) {
      reason = "could not be sent within " + Timeout();
      return false;
    }
    if (result) {
      reason = "could not be sent: " + result.message();
      return false;
    }
    return true;
  }

  TReply Receive(std::string& response) {
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    while (true) {
      const std::size_t nul = buffer_.find('\0');
      if (nul != std::string::npos) {
        response.assign(buffer_, 0, nul);
        buffer_.erase(0, nul + 1);
        return TReply::Response;
      }
      const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return TReply::TimedOut;
      char chunk[kReadChunk];
      asio::error_code result = asio::error::would_block;
      std::size_t got = 0;
      socket_.async_read_some(asio::buffer(chunk), [&](const asio::error_code& e, std::size_t n) {
        result = e;
        got = n;
      });
      if (!Run(left)) return TReply::TimedOut;
      buffer_.append(chunk, got);
      if (result) return TReply::Closed;
    }
  }

  std::string Timeout() const { return std::to_string(timeout_.count()) + " ms"; }

 private:
  bool Run() { return Run(timeout_); }
  // Runs the pending operation; false (and the socket closed) when it did not end in time.
  bool Run(Millis limit) {
    context_.restart();
    context_.run_for(limit);
    if (context_.stopped()) return true;
    asio::error_code ec;
    socket_.close(ec);
    context_.restart();
    context_.run();
    return false;
  }

  std::string host_;
  int port_;
  Millis timeout_;
  asio::io_context context_;
  tcp::socket socket_;
  std::string buffer_;  // bytes after the last response's NUL
};

// Sends one request and prints its response; false (reported) otherwise.
// `lost` tells whether the connection can no longer be used.
// `reused`: an earlier request was answered on this connection.
bool Exchange(TClient& client, const TRequest& request, bool reused, bool& lost) {
  // The interface closes after each answer unless KeepConnection is on.
  const std::string hint = reused ? " (the interface closes after each answer unless KeepConnection is on: "
                                    "send each request on its own connection with --each)"
                                  : "";
  std::string reason;
  if (!client.Send(request.bytes + std::string(1, '\0'), reason)) {
    Complain(request.label + " " + reason + hint);
    lost = true;
    return false;
  }
  std::string response;
  switch (client.Receive(response)) {
    case TClient::TReply::Response:
      PrintLine(response);
      return true;
    case TClient::TReply::Closed:
      Complain(request.label + ": the connection was closed without a response" + hint);
      lost = true;
      return false;
    case TClient::TReply::TimedOut:
      // A late answer would be taken for the next request's: give the connection up.
      Complain(request.label + ": no response within " + client.Timeout());
      lost = true;
      return false;
  }
  return false;
}

int SendRequests(const TArguments& args) {
  bool allAnswered = true;
  std::unique_ptr<TClient> client;
  bool reused = false;
  for (std::size_t i = 0; i < args.requests.size(); ++i) {
    const TRequest& request = args.requests[i];
    if (!client) {
      if (i > 0 && !args.each) {
        for (std::size_t j = i; j < args.requests.size(); ++j)
          Complain(args.requests[j].label + " not sent: the connection is gone");
        return kExitFailed;
      }
      client = std::make_unique<TClient>(args.host, args.port, args.timeout);
      reused = false;
      try {
        client->Connect();
      } catch (const std::exception& e) {
        Complain(e.what());
        return kExitFailed;
      }
    }
    bool lost = false;
    if (Exchange(*client, request, reused, lost)) reused = true;
    else allAnswered = false;
    if (lost || args.each) client.reset();
  }
  return allAnswered ? 0 : kExitFailed;
}

void PrintMessages(tcp::socket socket) {
  std::string buffer;
  char chunk[kReadChunk];
  while (true) {
    asio::error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    buffer.append(chunk, n);
    std::size_t nul;
    while ((nul = buffer.find('\0')) != std::string::npos) {
      PrintLine(std::string_view(buffer).substr(0, nul));
      buffer.erase(0, nul + 1);
    }
    if (ec) break;
  }
  // Card notifications carry no NUL: the connection's end closes them.
  if (!buffer.empty()) PrintLine(buffer);
}

struct TListenWorker {
  std::thread thread;
  std::atomic<bool> done{false};
};

int Listen(int port, const asio::ip::address& address) {
  asio::io_context context;
  tcp::acceptor acceptor(context);
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  asio::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(tcp::acceptor::max_listen_connections, ec);
  if (ec) {
    Complain("cannot listen on " + address.to_string() + " port " + std::to_string(port) + ": " + ec.message());
    return kExitFailed;
  }
  std::fprintf(stderr, "pms-send: listening on port %u of %s\n", static_cast<unsigned>(acceptor.local_endpoint().port()),
               address.to_string().c_str());
  std::fflush(stderr);

  std::list<TListenWorker> workers;
  while (true) {
    tcp::socket socket(context);
    acceptor.accept(socket, ec);
    workers.remove_if([](TListenWorker& w) {
      if (!w.done) return false;
      w.thread.join();
      return true;
    });
    if (ec) {
      // Out of descriptors, most likely: give the open connections time to end.
      std::this_thread::sleep_for(Millis(100));
      continue;
    }
    TListenWorker& worker = workers.emplace_back();
    try {
      worker.thread = std::thread([&worker, s = std::move(socket)]() mutable {
        try {
          PrintMessages(std::move(s));
        } catch (const std::exception& e) {
          Complain(e.what());
        }
        worker.done = true;
      });
    } catch (const std::system_error& e) {
      Complain(std::string("cannot serve a connection: ") + e.what());
      workers.pop_back();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--room-key") return RunCloudPms(argc - 2, argv + 2);
  try {
    TArguments args = ParseArguments(argc, argv);
    if (args.listenPort) return Listen(*args.listenPort, args.bindAddress.value_or(asio::ip::address_v4::loopback()));
    if (args.fiasPort) {
      TFiasPmsOptions fias;
      fias.port = *args.fiasPort;
      for (const auto& r : args.requests) fias.records.push_back(r.bytes);
      fias.together = args.together;
      fias.encoding = args.encoding;
      if (args.timeout != kDefaultTimeout) fias.timeout = args.timeout;
      return RunFiasPms(fias);
    }
    if (args.listenPort) return Listen(*args.listenPort, args.bindAddress.value_or(asio::ip::address_v4::loopback()));
    if (args.requests.empty()) args.requests.push_back({"request 1 (standard input)", ReadStandardInput()});
    if (args.requests.back().bytes.find('\0') != std::string::npos) {
      Complain("standard input holds a NUL byte, which would end the request early on the wire");
      return kExitUsage;
    }
    return SendRequests(args);
  } catch (const TUsageError& e) {
    Complain(e.what());
    std::fputs(kUsage, stderr);
    return kExitUsage;
  } catch (const std::exception& e) {
    Complain(e.what());
    return kExitFailed;
  }
}
