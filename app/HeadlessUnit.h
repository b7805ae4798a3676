// The service without a window: the listener runs until SIGINT or SIGTERM.
#pragma once

#include <csignal>

#include "FrameworkUnit.h"

class THeadlessApplication : public TApplication {
 public:
  // `stopSignals` must be blocked in every thread, so that only sigwait sees them.
  explicit THeadlessApplication(const sigset_t& stopSignals) : stopSignals_(stopSignals) {}
  void RunMainForm() override;
  // False when the listener could not be started.
  bool Listened() const { return listened_; }

 private:
  sigset_t stopSignals_;
  bool listened_ = false;
};
