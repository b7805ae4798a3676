// bench-limit-server: the least a NUL-framed, thread-per-connection server can
// do. Each connection gets a thread that reads up to the first NUL, writes one
// fixed response and closes. What quarvel adds to a request is measured
// against this server on the same machine.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "BenchRequests.h"

namespace {

using asio::ip::tcp;

const char kUsage[] =
    "usage: bench-limit-server [--port P] [--backlog N] [--stack KIB]\n"
    "Listens on all IPv4 addresses (port 0: any free port; backlog: the system's\n"
    "maximum unless given; thread stacks: the system's default unless given), prints \"listening PORT\",\n"
    "answers every message (bytes up to a NUL) with the interface's erase response\n"
    "and closes the connection. Runs until killed.\n";

void Serve(tcp::socket socket) {
  try {
    char chunk[4096];
    bool framed = false;
    while (!framed) {
      asio::error_code ec;
      const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
      if (ec) return;
      framed = std::memchr(chunk, '\0', n) != nullptr;
    }
    asio::write(socket, asio::buffer(bench::kEraseResponseFrame.data(), bench::kEraseResponseFrame.size()));
  } catch (const std::exception&) {
    // The peer went away: nothing to answer.
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  int backlog = asio::socket_base::max_listen_connections;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = static_cast<unsigned short>(std::atoi(argv[++i]));
    } else if (arg == "--stack" && i + 1 < argc) {
      pthread_attr_t attributes;
      pthread_attr_init(&attributes);
      pthread_attr_setstacksize(&attributes, static_cast<std::size_t>(std::atol(argv[++i])) * 1024);
      pthread_setattr_default_np(&attributes);
      pthread_attr_destroy(&attributes);
    } else if (arg == "--backlog" && i + 1 < argc) {
      backlog = std::atoi(argv[++i]);
    } else {
      std::fputs(kUsage, arg == "--help" ? stdout : stderr);
      return arg == "--help" ? 0 : 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  try {
    asio::io_context context;
    tcp::acceptor acceptor(context);
    const tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(backlog);
    std::printf("listening %u\n", acceptor.local_endpoint().port());
    std::fflush(stdout);
    while (true) {
      tcp::socket socket = acceptor.accept();
      std::thread(Serve, std::move(socket)).detach();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-limit-server: %s\n", e.what());
    return 1;
  }
}
