// One short TCP conversation with the PMS client: connect within a time
// limit, send, close. Errors raise std::runtime_error with a readable reason.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

class TPmsClient {
 public:
  TPmsClient(std::string host, int port, std::chrono::milliseconds connectTimeout);
  ~TPmsClient();
  TPmsClient(const TPmsClient&) = delete;
  TPmsClient& operator=(const TPmsClient&) = delete;

  bool Connected() const { return fd_ >= 0; }
  void Connect();
  void Send(std::string_view bytes);
  void Close();

 private:
  std::string host_;
  int port_;
  std::chrono::milliseconds timeout_;
  int fd_ = -1;
};
