// The limit of open files, and how many PMS connections it leaves room for.
// Each connection holds one descriptor for as long as it is open; the log,
// the option file, the encoder, the record store and the automatic reader
// need theirs too, and must keep getting them when idle connections have
// taken every place.
#pragma once

#include <cstddef>
#include <cstdint>

// Raises the soft limit of open files to the hard limit (the usual soft
// limit, 1024, is about what MaxConnections allows by default). Gives the
// soft limit in force afterwards. Call before any thread starts.
std::size_t RaiseOpenFileLimit();

// The soft limit of open files in force now.
std::size_t OpenFileLimit();

// Descriptors kept back from PMS connections under a limit: a fixed part for
// the process's own files, and an eighth of the limit for the log and option
// files that connections open while they answer at the same moment.
std::size_t DescriptorReserve(std::size_t openFileLimit);

// The connection cap in force: MaxConnections, or fewer when the limit minus
// the reserve is smaller; at least 1.
std::size_t ConnectionCapInForce(std::int32_t maxConnections, std::size_t openFileLimit);
