#include "DescriptorLimitUnit.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace {

// Standard streams, the listener with its event loop (epoll, eventfd,
// timerfd), the encoder, the record store with its journal, an option file
// save (the file, its temporary copy, the folder), the automatic reader's
// socket, a resolver lookup and the libraries' own: about twenty; the rest is
// room to spare.
constexpr std::size_t kFixedReserve = 64;
constexpr std::size_t kAnsweringShare = 8;  // one descriptor in eight

std::size_t ToSize(rlim_t value) {
  if (value == RLIM_INFINITY || value > std::numeric_limits<std::size_t>::max())
    return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(value);
}

}  // namespace

std::size_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::numeric_limits<std::size_t>::max();
  if (limit.rlim_cur != RLIM_INFINITY && (limit.rlim_max == RLIM_INFINITY || limit.rlim_cur < limit.rlim_max)) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return ToSize(limit.rlim_cur);
}

std::size_t OpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::numeric_limits<std::size_t>::max();
  return ToSize(limit.rlim_cur);
}

std::size_t DescriptorReserve(std::size_t openFileLimit) {
  if (openFileLimit == std::numeric_limits<std::size_t>::max()) return kFixedReserve;
  return kFixedReserve + openFileLimit / kAnsweringShare;
}

std::size_t ConnectionCapInForce(std::int32_t maxConnections, std::size_t openFileLimit) {
  const std::size_t wanted = maxConnections > 0 ? static_cast<std::size_t>(maxConnections) : 1;
  const std::size_t reserve = DescriptorReserve(openFileLimit);
  const std::size_t room = openFileLimit > reserve ? openFileLimit - reserve : 0;
  return std::max<std::size_t>(1, std::min(wanted, room));
}
