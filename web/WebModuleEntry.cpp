// The entry points of the web module (quarvel-web.so), which the service
// loads only when [HttpsServer] Listen is set: the HTTP and TLS libraries are
// then mapped and initialised only in a service that serves HTTPS.
#include <cstddef>
#include <cstring>
#include <exception>

#include "WebServiceUnit.h"

extern "C" {

// The started server, or null with the reason in `error` (nothing to start is
// not an error: `error` is then empty).
__attribute__((visibility("default"))) void* QuarvelWebStart(const char* programFolder, char* error,
                                                             std::size_t errorSize) {
  if (errorSize > 0) error[0] = '\0';
  try {
    return StartWebService(programFolder).release();
  } catch (const std::exception& e) {
    if (errorSize > 0) {
      std::strncpy(error, e.what(), errorSize - 1);
      error[errorSize - 1] = '\0';
    }
  }
  return nullptr;
}

__attribute__((visibility("default"))) void QuarvelWebStop(void* server) {
  delete static_cast<THttpsServer*>(server);
}
}
