// The cloud PMS key operation over HTTPS: the time it adds to a key over the
// XML path on the same encoder, a fresh connection's handshake, four keys on
// four encoders at once, and the idle footprint with the server on and off.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "BenchRequests.h"
#include "LoadGenerator.h"
#include "Phases.h"

namespace bench {
namespace {

using namespace std::chrono_literals;
using TVerdict = TRow::TVerdict;

constexpr int kEncoders = 4;
constexpr double kMaxAddedP99Ms = 10;
constexpr double kMaxParallelRatio = 1.1;
constexpr double kMaxIdleMb = 14;
// Keys per path for the p99: both paths alternate on one encoder.
constexpr int kKeysPerPath = 60;
constexpr int kHandshakes = 200;
// Connections held open without a request while keys are timed.
constexpr int kHeldConnections = 500;
constexpr int kKeysBesideHeld = 200;
constexpr const char* kPassword = "bench password";
constexpr const char* kEncoderDelayMs = "50";
constexpr auto kSettle = 2s;

void WaitForText(const std::string& file, const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (ReadFile(file).find(text) == std::string::npos) {
    if (Clock::now() > deadline) throw std::runtime_error("no \"" + text + "\" in " + file);
    std::this_thread::sleep_for(10ms);
  }
}

// The Argon2id value quarvel --set-api-password stores for kPassword.
std::string ApiPasswordLine(const TBenchOptions& options, const std::string& folder) {
  const std::string command = options.Bin + "quarvel --set-api-password --home " + folder + " >/dev/null";
  FILE* pipe = popen(command.c_str(), "w");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  std::fprintf(pipe, "%s\n", kPassword);
  if (pclose(pipe) != 0) throw std::runtime_error(command + " failed");
  const std::string ini = ReadFile(folder + "Option.ini");
  const std::size_t at = ini.find("ApiPassword=");
  if (at == std::string::npos) throw std::runtime_error("no ApiPassword in " + folder + "Option.ini");
  return ini.substr(at, ini.find('\n', at) - at) + "\n";
}

// The HTTPS port, from the service's log line.
int HttpsPort(const std::string& home) {
  const auto deadline = Clock::now() + 5s;
  const std::string marker = "HTTPS server listening on 127.0.0.1:";
  while (Clock::now() < deadline) {
    for (const auto& entry : std::filesystem::directory_iterator(home)) {
      if (entry.path().extension() != ".LOG") continue;
      const std::string log = ReadFile(entry.path().string());
      if (const std::size_t at = log.find(marker); at != std::string::npos)
        return std::stoi(log.substr(at + marker.size()));
    }
    std::this_thread::sleep_for(10ms);
  }
  throw std::runtime_error("no HTTPS server line in the log of " + home);
}

std::string KeyBody(const std::string& keyType, int encoder) {
  return "{\"keyType\":\"" + keyType + "\",\"encoderId\":\"" + std::to_string(encoder) +
         "\",\"encoderTerminal\":\"FO1\",\"roomKeyType\":\"HardKey\",\"keyUserType\":\"Guest\","
         "\"keyRequestTime\":\"2030-12-15T06:00:00Z\",\"roomId\":\"101\",\"noOfKeys\":1,"
         "\"keyValidityStart\":\"2030-12-15T06:00:00Z\",\"keyValidityEnd\":\"2030-12-16T04:00:00Z\"}";
}

class TCloudPms {
 public:
  TCloudPms(int port, const std::string& ca, bool keepAlive) : client_("127.0.0.1", port) {
    client_.set_ca_cert_path(ca.c_str());
    client_.enable_server_certificate_verification(true);
    client_.set_keep_alive(keepAlive);
    client_.set_tcp_nodelay(true);
    client_.set_basic_auth("bench", kPassword);
    client_.set_read_timeout(25s);
  }
  // The answer's time in ms; -1 when it was not 201 with `code` (any code when empty).
  double Key(const std::string& body, const std::string& code = "OK") {
    const auto begin = Clock::now();
    const httplib::Result r = client_.Post("/fof/v1/hotels/B1/roomKeysOutbound", body, "application/json");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    if (!r || r->status != 201) return -1;
    if (!code.empty() && r->body.find("\"responseCode\":\"" + code + "\"") == std::string::npos) return -1;
    return ms;
  }

 private:
  httplib::SSLClient client_;
};

// Connections that hold a place and send no request, each from a loopback
// address of its own (127.1.x.y): half finished their TLS handshake, half
// stall in it after two bytes.
class THeld {
 public:
  THeld(int port, int count) : ctx_(SSL_CTX_new(TLS_client_method())) {
    for (int i = 0; i < count; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in from{}, to{};
      from.sin_family = to.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(0x7F010000u + static_cast<unsigned>(i) + 2);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(static_cast<std::uint16_t>(port));
      fds_.push_back(fd);
      if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
          connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        throw std::runtime_error("cannot open held connection " + std::to_string(i));
      if (i % 2 == 1) {
        if (send(fd, "\x16\x03", 2, MSG_NOSIGNAL) != 2) throw std::runtime_error("a held connection closed");
        continue;
      }
      SSL* ssl = SSL_new(ctx_);
      ssls_.push_back(ssl);
      SSL_set_fd(ssl, fd);
      if (SSL_connect(ssl) != 1) throw std::runtime_error("no TLS handshake on held connection " + std::to_string(i));
    }
  }
  ~THeld() {
    for (SSL* ssl : ssls_) SSL_free(ssl);
    for (const int fd : fds_) close(fd);
    SSL_CTX_free(ctx_);
  }
  THeld(const THeld&) = delete;
  THeld& operator=(const THeld&) = delete;

 private:
  SSL_CTX* ctx_;
  std::vector<SSL*> ssls_;
  std::vector<int> fds_;
};

class TBank {
 public:
  TBank(const TBenchOptions& options, const std::string& home) {
    for (int n = 1; n <= kEncoders; ++n) {
      const std::string name = home + "encoder" + std::to_string(n);
      sims_.push_back(std::make_unique<TChild>(
          std::vector<std::string>{options.Bin + "encoder-sim", "--delay", kEncoderDelayMs, "--link", name},
          name + ".out", name + ".err"));
      WaitForText(name + ".out", "ready ", 5s);
      sims_.back()->Send("blank");
      WaitForText(name + ".out", "ok blank", 5s);
      links_.push_back(name);
    }
  }
  const std::string& Link(int n) const { return links_[static_cast<std::size_t>(n - 1)]; }

 private:
  std::vector<std::unique_ptr<TChild>> sims_;
  std::vector<std::string> links_;
};

}  // namespace

void RunHttps(const TBenchOptions& options, const TScratch& scratch, TReport& report) {
  const std::string home = scratch.Folder("https");
  const TBank bank(options, home);
  if (std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + home +
                   "key.pem -out " + home + "cert.pem -days 30 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 "
                   "2>/dev/null").c_str()) != 0)
    throw std::runtime_error("openssl could not make the certificate");
  const std::string password = ApiPasswordLine(options, scratch.Folder("https-password"));
  std::string encoders;
  for (int n = 2; n <= kEncoders; ++n)
    encoders += "[Encoder" + std::to_string(n) + "]\r\nPortName=" + bank.Link(n) + "\r\n";
  const std::string server = "[HttpsServer]\r\nListen=127.0.0.1:0\r\nCertificate=" + home + "cert.pem\r\nPrivateKey=" +
                             home + "key.pem\r\nHotelId=B1\r\nApiUser=bench\r\n" + password;

  {
    TQuarvelRun quarvel(options, home, true, bank.Link(1), encoders + server);
    quarvel.WaitListening(5s);
    const int port = HttpsPort(home);
    TCloudPms pms(port, home + "cert.pem", true);
    // The first key checks the password against its Argon2id hash; not what a key costs after it.
    pms.Key(KeyBody("New", 1));

    std::vector<double> xml, https;
    int failed = 0;
    for (int i = 0; i < kKeysPerPath; ++i) {
      const TExchange e = ExchangeOnce(quarvel.Port(), kIssueRequest, 10s);
      if (e.Answer.find("<ResultCode>200</ResultCode>") == std::string::npos) ++failed;
      xml.push_back(e.LatencyMs);
      const double ms = pms.Key(KeyBody("New", 1));
      if (ms < 0) ++failed;
      https.push_back(ms);
    }
    std::vector<double> xmlCopy = xml, httpsCopy = https;
    const double xmlP99 = Quantile(xmlCopy, 0.99), httpsP99 = Quantile(httpsCopy, 0.99);
    report.Add({"key ms, HTTPS keep-alive / XML, encoder 1: median, p99",
                Fixed(Median(https), 1) + ", " + Fixed(httpsP99, 1), Fixed(Median(xml), 1) + ", " + Fixed(xmlP99, 1),
                "", "", TVerdict::None});
    report.Add({"key p99 added by HTTPS ms (p99 HTTPS - p99 XML)", Fixed(httpsP99 - xmlP99, 1), "", "",
                "<= " + Fixed(kMaxAddedP99Ms, 0),
                failed == 0 && httpsP99 - xmlP99 <= kMaxAddedP99Ms ? TVerdict::Met : TVerdict::Missed});

    // A fresh connection per request against keep-alive, on a request that makes no key.
    std::vector<double> fresh, kept;
    for (int i = 0; i < kHandshakes; ++i) {
      TCloudPms once(port, home + "cert.pem", false);
      fresh.push_back(once.Key(KeyBody("Remove", 1), "UR"));
      kept.push_back(pms.Key(KeyBody("Remove", 1), "UR"));
    }
    report.Add({"TLS handshake on loopback ms (fresh - keep-alive, median)", Fixed(Median(fresh) - Median(kept), 1),
                "", "", "reported", TVerdict::None});
    // The HTTPS front end alone (TLS, HTTP, authorization, JSON, the answer),
    // without the encoder's 800 ms that swamps the difference above on a busy machine.
    std::vector<double> keptCopy = kept;
    report.Add({"HTTPS request without an encoder (Remove), keep-alive ms: median, p99",
                Fixed(Median(kept), 1) + ", " + Fixed(Quantile(keptCopy, 0.99), 1), "", "",
                "p99 <= " + Fixed(kMaxAddedP99Ms, 0),
                Quantile(keptCopy, 0.99) <= kMaxAddedP99Ms ? TVerdict::Met : TVerdict::Missed});

    // The same request with connections held open by others: they must cost the key nothing.
    for (const int held : {0, kHeldConnections}) {
      const THeld others(port, held);
      TCloudPms desk(port, home + "cert.pem", true);
      std::vector<double> keys;
      for (int i = 0; i < kKeysBesideHeld; ++i) {
        const double ms = desk.Key(KeyBody("Remove", 1), "");
        if (ms < 0) ++failed;
        keys.push_back(ms);
      }
      const double p99 = Quantile(keys, 0.99);
      report.Add({"key without an encoder over HTTPS with " + std::to_string(held) +
                      " idle or slow connections open, ms: p50, p99",
                  Fixed(Median(keys), 1) + ", " + Fixed(p99, 1), "", "", "p99 <= " + Fixed(kMaxAddedP99Ms, 0),
                  p99 <= kMaxAddedP99Ms ? TVerdict::Met : TVerdict::Missed});
    }

    std::vector<double> alone, together, ratios;
    for (int run = 0; run < options.Runs; ++run) {
      const double one = pms.Key(KeyBody("New", 1));
      std::vector<double> each(kEncoders, -1);
      const auto begin = Clock::now();
      {
        std::vector<std::jthread> desks;
        for (int n = 1; n <= kEncoders; ++n)
          desks.emplace_back([&each, n, port, &home] {
            TCloudPms desk(port, home + "cert.pem", true);
            each[static_cast<std::size_t>(n - 1)] = desk.Key(KeyBody("New", n));
          });
      }
      const double allMs = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
      for (const double ms : each)
        if (ms < 0) ++failed;
      if (one < 0) ++failed;
      alone.push_back(one);
      together.push_back(allMs);
      ratios.push_back(allMs / one);
    }
    report.Add({"4 keys on 4 encoders at once over HTTPS / 1 key, ms", Spread(together, 0), Spread(alone, 0),
                Spread(ratios, 2), "<= " + Fixed(kMaxParallelRatio, 1),
                failed == 0 && Median(ratios) <= kMaxParallelRatio ? TVerdict::Met : TVerdict::Missed});
    if (failed > 0) report.Note(std::to_string(failed) + " HTTPS or XML keys were not answered OK");
    if (const int status = quarvel.Stop(); status != 0)
      report.Note("quarvel (https run) exited with status " + std::to_string(status));
  }

  // Idle, one encoder, the server on and off.
  std::vector<double> on, off;
  std::string offMaps;
  for (int run = 0; run < options.Runs; ++run) {
    for (const bool withServer : {true, false}) {
      const std::string folder = scratch.Folder("https-idle-" + std::to_string(withServer) + std::to_string(run));
      TQuarvelRun quarvel(options, folder, true, bank.Link(1), withServer ? server : "");
      quarvel.WaitListening(5s);
      std::this_thread::sleep_for(kSettle);
      (withServer ? on : off).push_back(static_cast<double>(ProcStatus(quarvel.Pid(), "VmRSS")) / 1024.0);
      if (!withServer) offMaps = ReadFile("/proc/" + std::to_string(quarvel.Pid()) + "/maps");
      quarvel.Stop();
    }
  }
  report.Add({"RSS idle MB, HTTPS server on / off", Spread(on, 1), Spread(off, 1), "", "<= " + Fixed(kMaxIdleMb, 0),
              Median(on) <= kMaxIdleMb ? TVerdict::Met : TVerdict::Missed});
  std::string mapped;
  for (const char* library : {"libssl", "libcrypto", "libgnutls", "libpq", "libcpp-httplib", "libbrotli", "libz."})
    if (offMaps.find(library) != std::string::npos) mapped += std::string(mapped.empty() ? "" : " ") + library;
  report.Note("TLS and HTTP libraries mapped with the HTTPS server off: " + (mapped.empty() ? "none" : mapped));
}

}  // namespace bench
