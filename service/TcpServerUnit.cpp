#include "TcpServerUnit.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#ifndef _WIN32
#include <poll.h>
#include <pthread.h>
#endif

#include "GlobalUnit.h"
#include "MessageFramer.h"
#include "OperatorStatusUnit.h"
#include "PeerFilterUnit.h"
#include "TextCodec.h"

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// The system's maximum. A queue of 15 overflowed whenever more than 16 PMS
// connections arrived between two accepts: Linux then drops the SYN and the
// PMS waits a second (then three) for its retry. With 64 clients at once one
// request in a hundred took over a second; the connection cap still bounds
// how many are served.
constexpr int kBacklog = asio::socket_base::max_listen_connections;
constexpr auto kStopLimit = 5000ms;  // how long Deactivate waits for the workers
constexpr auto kStopPoll = 250ms;
// Bytes of a refused message shown in the log, enough to tell what a PMS sent.
constexpr std::size_t kShownBytes = TMessageFramer::kKeptHead;
constexpr std::size_t kReadChunk = 4096;
// A failed accept is almost always "out of descriptors": pause so the loop
// does not spin while the workers give some back.
constexpr auto kAcceptRetry = 100ms;
// Refused addresses told to the operator, at most; a scan from many addresses is in the log only.
constexpr std::size_t kMaxRefusedNoticed = 64;

constexpr int kDoorlockMode = 1;

// Connection workers run on small stacks. glibc keeps at most 40 MiB of freed
// stacks for reuse, only four of the default 8 MiB ones, so with more than a
// few connections at a time almost every connection mapped a fresh stack and
// unmapped an old one, and every unmap interrupts the other cores to flush
// their TLBs: about a quarter of the CPU time per request, measured with logging
// on. The deepest worker path (read buffer, XML parse, record store statement,
// text conversion) still runs on 32 KiB.
constexpr std::size_t kWorkerStack = 256 * 1024;

#ifndef _WIN32
// A joinable thread with a chosen stack size, which std::thread cannot set.
class TWorkerThread {
 public:
  TWorkerThread() = default;
  // Throws std::system_error when no thread can be created.
  explicit TWorkerThread(std::function<void()> body) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kWorkerStack);
    const int error = pthread_create(&id_, &attributes, &Run, owned.get());
    pthread_attr_destroy(&attributes);
    if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_create");
    owned.release();  // the thread owns it now
    joinable_ = true;
  }
  TWorkerThread(TWorkerThread&& other) noexcept : id_(other.id_), joinable_(std::exchange(other.joinable_, false)) {}
  TWorkerThread& operator=(TWorkerThread&& other) noexcept {
    if (joinable_) std::terminate();  // as std::thread: a running thread is never dropped
    id_ = other.id_;
    joinable_ = std::exchange(other.joinable_, false);
    return *this;
  }
  ~TWorkerThread() {
    if (joinable_) std::terminate();
  }
  void join() {
    pthread_join(id_, nullptr);
    joinable_ = false;
  }

 private:
  static void* Run(void* body) {
    const std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(body));
    (*owned)();
    return nullptr;
  }

  pthread_t id_{};
  bool joinable_ = false;
};
#else
using TWorkerThread = std::thread;
#endif

// One accepted PMS connection. The worker reads and writes; Deactivate may
// shut it down from another thread to wake a blocked read, but leaves one
// inside a request to finish it: a card already written whose answer never
// reaches the PMS makes the PMS ask for another card.
class TPeerConnection final : public TConnection {
 public:
  TPeerConnection(tcp::socket socket, std::string peer) : socket_(std::move(socket)), peer_(std::move(peer)) {}

  void Write(std::string_view bytes) override { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }
  std::string PeerAddress() const override { return peer_; }
  std::stop_token Stopping() const override { return stop_.get_token(); }

  std::size_t ReadSome(char* data, std::size_t size, asio::error_code& ec) {
    return socket_.read_some(asio::buffer(data, size), ec);
  }
  // Waits until something can be read (or the connection ends, or Stop shuts
  // it down) until `deadline`; false when the deadline passed first.
  bool WaitReadable(std::chrono::steady_clock::time_point deadline) {
    while (true) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{socket_.native_handle(), POLLIN, 0};
      const int n = poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
      if (n > 0 || (n < 0 && errno != EINTR)) return true;  // an error shows in the read that follows
    }
  }

  // Ends the connection at once when it waits for a request; one inside a
  // request is left to answer it, and ends after that. Only the shutdown
  // system call, which is safe beside a read blocked on the same descriptor;
  // the lock keeps it from hitting a descriptor already closed and perhaps reused.
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      asio::error_code ec;
      if (open_ && !inRequest_) socket_.shutdown(tcp::socket::shutdown_both, ec);
    }
    stop_.request_stop();
  }
  // A whole request was read: false when the listener is stopping, and the
  // request is then not handled.
  bool BeginRequest() {
    std::lock_guard lock(mutex_);
    inRequest_ = !stopping_;
    return inRequest_;
  }
  // The request was answered: false when the listener stopped meanwhile.
  bool EndRequest() {
    std::lock_guard lock(mutex_);
    inRequest_ = false;
    return !stopping_;
  }
  // Ends both sides, also a write that the peer does not take.
  void Cut() {
    std::lock_guard lock(mutex_);
    asio::error_code ec;
    if (open_) socket_.shutdown(tcp::socket::shutdown_both, ec);
  }

  void Close() {
    std::lock_guard lock(mutex_);
    asio::error_code ec;
    socket_.close(ec);
    open_ = false;
  }

 private:
  tcp::socket socket_;
  const std::string peer_;
  std::mutex mutex_;
  bool open_ = true;
  bool inRequest_ = false;
  bool stopping_ = false;
  std::stop_source stop_;
};

struct TWorker {
  std::unique_ptr<TPeerConnection> connection;
  TWorkerThread thread;
  std::atomic<bool> done{false};
};

enum class TRead { Message, Ended, TooLong, TimedOut };

// Reads one message. Ended when the connection ends first (a partial message
// is dropped); TimedOut when a message begun is not whole within `bound`.
TRead ReadMessage(TPeerConnection& connection, TMessageFramer& framer, std::string& message,
                  std::chrono::milliseconds bound) {
  char chunk[kReadChunk];
  std::optional<std::chrono::steady_clock::time_point> deadline;
  while (true) {
    switch (framer.Next(message)) {
      case TMessageFramer::TResult::Message: return TRead::Message;
      case TMessageFramer::TResult::TooLong: return TRead::TooLong;
      case TMessageFramer::TResult::NeedMore: break;
    }
    if (framer.Buffered() > 0) {
      if (!deadline) deadline = std::chrono::steady_clock::now() + bound;
      if (!connection.WaitReadable(*deadline)) return TRead::TimedOut;
    }
    asio::error_code ec;
    const std::size_t n = connection.ReadSome(chunk, sizeof chunk, ec);
    if (ec) return TRead::Ended;
    framer.Append(std::string_view(chunk, n));
  }
}

// "（N字节）：3C 52 65 ..." for bytes that cannot be shown as text.
std::string DescribeBytes(std::string_view head, std::size_t length, const char* lengthWord) {
  std::string text = std::string("（") + lengthWord + std::to_string(length) + "字节）：";
  char part[4];
  const std::size_t shown = std::min(head.size(), kShownBytes);
  for (std::size_t i = 0; i < shown; ++i) {
    std::snprintf(part, sizeof part, i == 0 ? "%02X" : " %02X", static_cast<unsigned char>(head[i]));
    text += part;
  }
  if (length > shown) text += " ...";
  return text;
}

// "30", or "0.2" for a bound shorter than a second (tests).
std::string SecondsText(std::chrono::milliseconds bound) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(bound.count()) / 1000.0);
  return text;
}

// The one log line of a request that ends its connection unanswered, so that
// an integrator can see what the PMS sent and why it was not handled.
// The reason may quote the request (a value that is not a number): the log
// writer shows its line breaks, so that it cannot add lines to the log.
std::string UnhandledLine(const std::string& peer, const std::string& reason) {
  return "请求未被处理，连接已关闭（" + peer + "）：" + reason;
}

}  // namespace

struct TTcpServer::Impl {
  explicit Impl(THandlerFactory f) : factory(std::move(f)) {}

  void AcceptMain();
  void StartAccept();
  void OnAccept(const asio::error_code& ec, tcp::socket socket);
  void Admit(tcp::socket socket);
  void NoticeRefusedPeer(const std::string& peer);
  void ReapFinished();
  void WorkerMain(TWorker& worker);
  void Serve(TPeerConnection& connection);
  bool AllDone() const;
  // Waits until the workers of a stopped run have ended, at most until the
  // deadline; then joins them and drops the run. False when some still run.
  bool FinishStop(std::chrono::steady_clock::time_point deadline);
  void JoinAll();

  const THandlerFactory factory;
  std::mutex lifecycle;  // Activate and Deactivate

  // One active run; touched by the accepting thread while it runs and by
  // Deactivate only after it has been joined.
  std::unique_ptr<asio::io_context> context;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> retryTimer;
  TPeerFilter filter;
  std::size_t maxConnections = 0;
  std::chrono::milliseconds requestTimeout = TListenerOptions::kRequestTimeout;
  bool acceptFailing = false;
  std::set<std::string> refusedNoticed;  // addresses the operator was told about
  std::vector<std::unique_ptr<TWorker>> workers;
  std::thread acceptThread;

  std::atomic<bool> active{false};
  bool stopping = false;  // deactivated, some workers not yet joined
  std::atomic<int> localPort{0};
  std::atomic<std::size_t> live{0};
};

void TTcpServer::Impl::AcceptMain() {
  while (true) {
    try {
      context->run();
      return;
    } catch (const std::exception& e) {
      WriteLine(std::string("接口监听服务器出错：") + e.what());
    } catch (...) {
      WriteLine("接口监听服务器出错。");
    }
  }
}

void TTcpServer::Impl::StartAccept() {
  acceptor->async_accept(
      [this](const asio::error_code& ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void TTcpServer::Impl::OnAccept(const asio::error_code& ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted) return;
  try {
    ReapFinished();
    if (ec) {
      if (!acceptFailing) WriteLine("接受连接失败：" + ec.message());
      acceptFailing = true;
      retryTimer->expires_after(kAcceptRetry);
      retryTimer->async_wait([this](const asio::error_code& waited) {
        if (!waited) StartAccept();
      });
      return;
    }
    acceptFailing = false;
    Admit(std::move(socket));
  } catch (const std::exception& e) {
    WriteLine(std::string("接口监听服务器出错：") + e.what());
  } catch (...) {
  }
  StartAccept();
}

void TTcpServer::Impl::Admit(tcp::socket socket) {
  asio::error_code ec;
  const tcp::endpoint endpoint = socket.remote_endpoint(ec);
  if (ec) return;  // the peer is already gone
  const std::string peer = endpoint.address().to_string();
  if (!filter.Allows(endpoint.address())) {
    WriteLine("拒绝未授权主机的连接：" + peer);
    NoticeRefusedPeer(peer);
    socket.close(ec);
    return;
  }
  if (live.load() >= maxConnections) {
    WriteLine("连接数已达上限，拒绝连接：" + peer);
    socket.close(ec);
    return;
  }
  auto worker = std::make_unique<TWorker>();
  worker->connection = std::make_unique<TPeerConnection>(std::move(socket), peer);
  workers.reserve(workers.size() + 1);  // so the push below cannot fail with a thread running
  ++live;
  SetPmsConnections(live);
  try {
    worker->thread = TWorkerThread([this, w = worker.get()] { WorkerMain(*w); });
  } catch (const std::system_error& e) {
    --live;
    SetPmsConnections(live);
    worker->connection->Close();
    WriteLine("无法为连接创建线程，拒绝连接：" + peer + "（" + e.what() + "）");
    return;
  }
  workers.push_back(std::move(worker));
}

void TTcpServer::Impl::NoticeRefusedPeer(const std::string& peer) {
  // Once per address: a PMS that retries every second must not flood the operator.
  if (refusedNoticed.size() >= kMaxRefusedNoticed || !refusedNoticed.insert(peer).second) return;
  WriteNotice("已拒绝来自 " + peer + " 的 PMS 连接：如果这是 PMS，把该地址加入 Option.ini [SysOption] 的 "
              "PmsAllowedHosts（逗号分隔），然后重新启动",
              "a PMS connection from " + peer + " was refused: if this is the PMS, add its address to "
              "PmsAllowedHosts in [SysOption] of Option.ini (comma-separated), then restart");
}

void TTcpServer::Impl::ReapFinished() {
  auto finished = std::partition(workers.begin(), workers.end(), [](const auto& w) { return !w->done.load(); });
  for (auto it = finished; it != workers.end(); ++it) (*it)->thread.join();
  workers.erase(finished, workers.end());
}

bool TTcpServer::Impl::AllDone() const {
  return std::all_of(workers.begin(), workers.end(), [](const auto& w) { return w->done.load(); });
}

void TTcpServer::Impl::WorkerMain(TWorker& worker) {
  try {
    Serve(*worker.connection);
  } catch (const std::exception& e) {
    WriteLine(std::string("连接处理出错：") + e.what());
  } catch (...) {
    WriteLine("连接处理出错。");
  }
  worker.connection->Close();
  --live;
  SetPmsConnections(live);
  worker.done = true;
}

void TTcpServer::Impl::Serve(TPeerConnection& connection) {
  TMessageFramer framer;
  std::string message;
  while (true) {
    const int mode = InterfaceMode;
    std::unique_ptr<TMessageHandler> handler = factory ? factory(mode) : nullptr;
    const TRead read = ReadMessage(connection, framer, message, requestTimeout);
    if (read == TRead::Ended) return;
    if (read == TRead::TimedOut) {
      WriteLine(UnhandledLine(connection.PeerAddress(),
                              "请求在" + SecondsText(requestTimeout) + "秒内未收完（没有结尾的NUL）" +
                                  DescribeBytes(framer.Pending(), framer.Buffered(), "已收到")));
      return;
    }
    if (read == TRead::TooLong) {
      WriteLine(UnhandledLine(connection.PeerAddress(),
                              "消息超过" + std::to_string(TMessageFramer::kMaxMessage) + "字节" +
                                  DescribeBytes(framer.RefusedHead(), framer.RefusedLength(), "已收到")));
      return;
    }
    if (!connection.BeginRequest()) return;
    const bool valid = IsValidUtf8(message);
    const std::string text = valid ? message : std::string();
    // A request the handler rejects ends the connection without an answer;
    // the reason goes to the log.
    std::string reason;
    try {
      if (handler) handler->HandleMessage(connection, text);
    } catch (const std::exception& e) {
      reason = e.what();
      if (reason.empty()) reason = "未知错误";
    } catch (...) {
      reason = "未知错误";
    }
    if (!reason.empty()) {
      if (!valid) reason += "；消息不是有效的UTF-8" + DescribeBytes(message, message.size(), "");
      WriteLine(UnhandledLine(connection.PeerAddress(), reason));
      return;
    }
    handler.reset();
    if (!connection.EndRequest()) return;
    if (mode != kDoorlockMode || !KeepConnection.load()) return;
  }
}

TTcpServer::TTcpServer(THandlerFactory factory) : impl_(std::make_unique<Impl>(std::move(factory))) {}

TTcpServer::~TTcpServer() {
  try {
    // Nothing may run behind the objects that go now. A caller that must not
    // wait without limit ends the process before it gets here.
    if (!Deactivate()) {
      std::lock_guard lock(impl_->lifecycle);
      impl_->JoinAll();
    }
  } catch (...) {
  }
}

void TTcpServer::Activate(const TListenerOptions& options) {
  std::lock_guard lock(impl_->lifecycle);
  if (impl_->active) throw std::logic_error("The listener is already active");
  if (impl_->stopping) throw std::logic_error("The listener's connections have not ended yet");
  const std::string where = "Could not bind socket on port " + std::to_string(options.Port);
  if (options.Port < 0 || options.Port > 65535) throw std::runtime_error(where + ": invalid port number");

  std::vector<std::string> unresolved;
  TPeerFilter filter = TPeerFilter::FromList(options.AllowedHosts, &TPeerFilter::ResolveHostName, &unresolved);
  filter.SetTrustLoopback(options.TrustLoopback);
  // Headless this reaches the journal: a PMS refused for a typo must be traceable.
  for (const auto& name : unresolved)
    WriteNotice("无法解析允许连接的主机，已忽略：" + name, "an allowed host does not resolve and is left out: " + name);

  auto context = std::make_unique<asio::io_context>(1);
  auto acceptor = std::make_unique<tcp::acceptor>(*context);
  const tcp::endpoint endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(options.Port));
  asio::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (ec) throw std::runtime_error(where + ": " + ec.message());
#ifndef _WIN32
  // Lets a restart bind while old connections linger in TIME_WAIT; a port
  // held by a live listener still fails. (On Windows the option would steal it.)
  acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  acceptor->bind(endpoint, ec);
  // The same text, with the code kept for the start-up's remedy (as a system
  // code: asio's own category compares equal to no std::errc).
  if (ec) throw std::system_error(std::error_code(ec.value(), std::system_category()), where);
  acceptor->listen(kBacklog, ec);
  if (ec) throw std::system_error(std::error_code(ec.value(), std::system_category()), where);
  const tcp::endpoint bound = acceptor->local_endpoint(ec);
  if (ec) throw std::runtime_error(where + ": " + ec.message());

  impl_->filter = std::move(filter);
  impl_->maxConnections = options.MaxConnections;
  impl_->requestTimeout = options.RequestTimeout;
  impl_->acceptFailing = false;
  impl_->retryTimer = std::make_unique<asio::steady_timer>(*context);
  impl_->acceptor = std::move(acceptor);
  impl_->context = std::move(context);
  impl_->StartAccept();
  impl_->acceptThread = std::thread([impl = impl_.get()] { impl->AcceptMain(); });
  impl_->localPort = bound.port();
  impl_->active = true;
}

bool TTcpServer::Deactivate() {
  std::lock_guard lock(impl_->lifecycle);
  Impl& s = *impl_;
  if (s.active) {
    s.context->stop();
    if (s.acceptThread.joinable()) s.acceptThread.join();
    asio::error_code ec;
    s.acceptor->close(ec);
    for (const auto& w : s.workers) w->connection->Stop();
    s.localPort = 0;
    s.active = false;
    s.stopping = true;
  }
  if (!s.stopping) return true;
  return s.FinishStop(std::chrono::steady_clock::now() + kStopLimit);
}

bool TTcpServer::AwaitStop(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(impl_->lifecycle);
  if (!impl_->stopping) return true;
  return impl_->FinishStop(deadline);
}

bool TTcpServer::Impl::FinishStop(std::chrono::steady_clock::time_point deadline) {
  bool allDone = AllDone();
  while (!allDone) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      // An answer that a peer never takes must not hold the stop: cut it off.
      for (const auto& w : workers) w->connection->Cut();
      std::this_thread::sleep_for(kStopPoll);
      if (!AllDone()) return false;
      break;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kStopPoll, deadline - now));
    allDone = AllDone();
  }
  JoinAll();
  return true;
}

void TTcpServer::Impl::JoinAll() {
  if (!stopping) return;
  for (const auto& w : workers) w->thread.join();
  workers.clear();
  retryTimer.reset();
  acceptor.reset();
  context.reset();
  stopping = false;
}

bool TTcpServer::Active() const { return impl_->active; }

int TTcpServer::LocalPort() const { return impl_->localPort; }

std::size_t TTcpServer::ConnectionCount() const { return impl_->live; }
