// pms-send --fias-listen: the PMS side of the key link, for tests and demos.
#pragma once

#include <chrono>
#include <string>
#include <vector>

struct TFiasPmsOptions {
  int port = 0;
  std::vector<std::string> records;  // empty: one a line from standard input
  std::chrono::milliseconds timeout{10000};
  bool together = false;  // send every record at once instead of one answer at a time
  std::string encoding = "UTF-8";
};

int RunFiasPms(const TFiasPmsOptions& options);
