// The HTTPS server ([HttpsServer]) lives in a module of its own
// (quarvel-web.so, beside the program in a build tree, else in the installed
// library folder), loaded only when Listen is set.
#pragma once

#include <memory>
#include <string>

class TWebModule {
 public:
  // Null when [HttpsServer] Listen is empty. Throws std::runtime_error with
  // the operator's sentence when the module or the server does not start.
  static std::unique_ptr<TWebModule> Start(const std::string& programFolder);
  ~TWebModule();
  TWebModule(const TWebModule&) = delete;
  TWebModule& operator=(const TWebModule&) = delete;
  // Stops the server (running requests answer first).
  void Stop();

 private:
  TWebModule(void* server, void (*stop)(void*)) : server_(server), stop_(stop) {}
  void* server_;
  void (*stop_)(void*);
};
