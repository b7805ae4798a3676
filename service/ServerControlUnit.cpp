#include "ServerControlUnit.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "DescriptorLimitUnit.h"
#include "DoorlockMessageHandlerUnit.h"
#include "EncoderRoutingUnit.h"
#include "GlobalUnit.h"
#include "HandMessageHandlerUnit.h"
#include "MemberMessageHandlerUnit.h"
#include "OperatorStatusUnit.h"
#include "PoliceMessageHandlerUnit.h"
#include "SysOptionUnit.h"

const char* const kListenerStoppedLine = "接口监听服务器已经停止。";

static const char* ListenerPortKey(int mode) {
  switch (mode) {
    case 2: return "PolicePortNo";
    case 3: return "MemberPortNo";
    case 4: return "HandPortNo";
    default: return "DoorlockPortNo";
  }
}

int ListenerPortOf(int mode) {
  switch (mode) {
    case 2: return SysOption->PolicePortNo;
    case 3: return SysOption->MemberPortNo;
    case 4: return SysOption->HandPortNo;
    default: return SysOption->DoorlockPortNo;
  }
}

std::string ListenerStatusLine(int mode) {
  switch (mode) {
    case 2: return "公安接口监听服务器已经启动...";
    case 3: return "会员卡接口监听服务器已经启动...";
    case 4: return "手牌接口监听服务器已经启动...";
    default: return "门锁接口监听服务器已经启动...";
  }
}

std::unique_ptr<TMessageHandler> CreateMessageHandler(int mode) {
  switch (mode) {
    case 1: return std::make_unique<TDoorlockMessageHandler>();
    case 2: return std::make_unique<TPoliceMessageHandler>();
    case 3: return std::make_unique<TMemberMessageHandler>();
    case 4: return std::make_unique<THandMessageHandler>();
    default: return nullptr;
  }
}

TServerControl::TServerControl(std::function<void(const std::string&)> addStatusLine)
    : addStatusLine_(std::move(addStatusLine)) {}

TServerControl::~TServerControl() {
  if (server_ && server_->Active()) StopServer();
}

std::string ConnectionCapLineInEnglish(std::int32_t maxConnections, std::size_t openFileLimit) {
  const std::size_t cap = ConnectionCapInForce(maxConnections, openFileLimit);
  std::string line = "PMS connections served at once: at most " + std::to_string(cap);
  if (maxConnections <= 0 || cap < static_cast<std::size_t>(maxConnections))
    line += " (MaxConnections=" + std::to_string(maxConnections) + ", limited by the open-file limit " +
            std::to_string(openFileLimit) + ")";
  return line;
}

std::string ConnectionCapLine(std::int32_t maxConnections, std::size_t openFileLimit) {
  const std::size_t cap = ConnectionCapInForce(maxConnections, openFileLimit);
  std::string line = "同时服务的PMS连接数上限：" + std::to_string(cap);
  if (maxConnections <= 0 || cap < static_cast<std::size_t>(maxConnections))
    line += "（MaxConnections=" + std::to_string(maxConnections) + "，受打开文件数上限" +
            std::to_string(openFileLimit) + "所限）";
  return line;
}

std::string ChosenPortLine(int port) {
  return "接口监听端口：" + std::to_string(port) + "（端口号设为0，由系统选定）";
}

void TServerControl::AddStatusLine(const std::string& line) {
  addStatusLine_(line);
  TapActivity(line);
}

void TServerControl::StartServer() {
  server_ = std::make_unique<TTcpServer>(&CreateMessageHandler);
  const std::size_t openFileLimit = OpenFileLimit();
  TListenerOptions options;
  options.Port = ListenerPortOf(InterfaceMode);
  options.MaxConnections = ConnectionCapInForce(SysOption->MaxConnections, openFileLimit);
  // The PMS host may always connect; more peers only as the hotel lists them.
  options.AllowedHosts = SysOption->PmsServer;
  if (!SysOption->PmsAllowedHosts.empty()) options.AllowedHosts += "," + SysOption->PmsAllowedHosts;
  // Every encoder's workstations may connect, and their requests go to it.
  if (const std::string workstations = AllWorkstations(); !workstations.empty())
    options.AllowedHosts += "," + workstations;
  std::vector<std::string> unresolved;
  SetEncoderRoutes(EncoderRoutesFromOptions(&TPeerFilter::ResolveHostName, &unresolved));
  for (const auto& entry : unresolved) {
    const std::size_t colon = entry.find(':');
    WriteNotice("无法解析编码器" + entry.substr(0, colon) + "的工作站，已忽略：" + entry.substr(colon + 1),
                "a workstation of encoder " + entry.substr(0, colon) +
                    " does not resolve and is left out: " + entry.substr(colon + 1));
  }
  AddStatusLine(ListenerStatusLine(InterfaceMode));
  try {
    server_->Activate(options);
  } catch (const std::system_error& e) {
    // The listener's own text names neither the setting nor what to do.
    const std::string key = std::string("[SysOption] ") + ListenerPortKey(InterfaceMode) + "=" + std::to_string(options.Port);
    if (e.code() == std::errc::address_in_use)
      WriteNotice("端口" + std::to_string(options.Port) + "已被其他程序占用（Option.ini " + key +
                      "）：停止占用该端口的程序（另一个quarvel？），或在Option.ini中改用空闲端口，然后重新启动",
                  "port " + std::to_string(options.Port) + " is held by another program (Option.ini " + key +
                      "): stop that program (another quarvel?), or set a free port there, then start again");
    else if (e.code() == std::errc::permission_denied)
      WriteNotice("端口" + std::to_string(options.Port) + "需要特权（Option.ini " + key +
                      "）：请改用1024或以上的端口，然后重新启动",
                  "port " + std::to_string(options.Port) + " needs a privilege this program lacks (Option.ini " + key +
                      "): set a port of 1024 or more, then start again");
    throw;
  }
  SetListenerPort(server_->LocalPort());
  if (options.Port == 0) {
    // Whoever set the port to 0 (a test, a second instance on one machine)
    // learns it here and in the control status; the log and the window's
    // list stay as with a fixed port.
    std::fprintf(stderr, "quarvel: %s\n", ChosenPortLine(server_->LocalPort()).c_str());
    std::fflush(stderr);
  }
  // Logged, in the window's list, and on stderr headless.
  WriteNotice(ConnectionCapLine(SysOption->MaxConnections, openFileLimit),
              ConnectionCapLineInEnglish(SysOption->MaxConnections, openFileLimit));
}

void TServerControl::StopServer() {
  if (server_ && !server_->Deactivate()) {
    // Counted from the report, not from the operator's click on its box.
    const auto deadline = std::chrono::steady_clock::now() + kFurtherStopWait;
    WriteLine("Terminate Thread Timeout");
    ShowErrorMessage("Terminate Thread Timeout");
    if (!server_->AwaitStop(deadline)) {
      // A device call that never returns holds its connection thread for
      // ever; waiting on would freeze the close or the SIGTERM for good. The
      // option file is safe (every save replaces it whole), the log entries
      // are written as they come, and the system releases the port.
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kFurtherStopWait).count();
      WriteLine("接口监听服务器停止后" + std::to_string(seconds) + "秒，仍有连接线程未结束，程序退出");
      std::fprintf(stderr, "quarvel: connection threads still running %lld s after \"Terminate Thread Timeout\"; exiting with status %d\n",
                   static_cast<long long>(seconds), kStopTimeoutExitStatus);
      std::fflush(nullptr);
      // No destructors: they would free what the stuck threads still use.
      std::_Exit(kStopTimeoutExitStatus);
    }
  }
  SetListenerPort(0);
  AddStatusLine(kListenerStoppedLine);
}
