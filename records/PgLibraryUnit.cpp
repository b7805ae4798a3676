/*
 * Binds libpq at run time: the first successful Pq() call opens the library and fills a table of
 * typed function pointers, which later calls share.
 */
#include "PgLibraryUnit.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace {

constexpr const char* kLibrary = "libpq.so.5";

template <typename TFunction>
void Resolve(void* library, TFunction& function, const char* name) {
  function = reinterpret_cast<TFunction>(dlsym(library, name));
  if (function == nullptr)
    throw std::runtime_error(std::string(kLibrary) + " lacks " + name + ": install the package libpq5");
}

TPgLibrary Load() {
  // Never closed: connections live as long as the store, the store as long as the process.
  void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr)
    throw std::runtime_error(std::string("the PostgreSQL client library cannot be loaded (") + dlerror() +
                             "): install the package libpq5");
  TPgLibrary pq{};
// One name serves as field and, stringized, as symbol: PQclear fills pq.PQclear from "PQclear". A
// field added to TPgLibrary needs a line here, or it stays null.
#define QUARVEL_RESOLVE(name) Resolve(library, pq.name, #name)
  QUARVEL_RESOLVE(PQconnectdbParams);
  QUARVEL_RESOLVE(PQstatus);
  QUARVEL_RESOLVE(PQerrorMessage);
  QUARVEL_RESOLVE(PQfinish);
  QUARVEL_RESOLVE(PQsocket);
  QUARVEL_RESOLVE(PQtransactionStatus);
  QUARVEL_RESOLVE(PQsetNoticeReceiver);
  QUARVEL_RESOLVE(PQsendQuery);
  QUARVEL_RESOLVE(PQsendQueryParams);
  QUARVEL_RESOLVE(PQisBusy);
  QUARVEL_RESOLVE(PQconsumeInput);
  QUARVEL_RESOLVE(PQgetResult);
  QUARVEL_RESOLVE(PQresultStatus);
  QUARVEL_RESOLVE(PQresultErrorMessage);
  QUARVEL_RESOLVE(PQresultErrorField);
  QUARVEL_RESOLVE(PQntuples);
  QUARVEL_RESOLVE(PQgetisnull);
  QUARVEL_RESOLVE(PQgetvalue);
  QUARVEL_RESOLVE(PQcmdTuples);
  QUARVEL_RESOLVE(PQclear);
  QUARVEL_RESOLVE(PQconninfoParse);
  QUARVEL_RESOLVE(PQconninfoFree);
  QUARVEL_RESOLVE(PQfreemem);
#undef QUARVEL_RESOLVE
  return pq;
}

}  // namespace

const TPgLibrary& Pq() {
  // Initialised once even when threads race here; if Load throws, the static stays unset and the
  // next call tries again.
  static const TPgLibrary library = Load();
  return library;
}
