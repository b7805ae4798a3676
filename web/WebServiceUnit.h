// The service's web part: the HTTPS server of [HttpsServer] with the routes
// of every user of it, started beside the PMS listener and stopped before the
// encoders close.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "HttpsServerUnit.h"

// Event streams open at once (watching consoles), each on a thread of its own.
constexpr std::size_t kConsoleStreams = 48;

// Null when [HttpsServer] Listen is empty (no server, the default). Throws
// std::runtime_error with the operator's sentence when the server cannot start.
std::unique_ptr<THttpsServer> StartWebService(const std::string& programFolder);
