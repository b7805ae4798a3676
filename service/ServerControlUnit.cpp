#include "ServerControlUnit.h"

#include "DoorlockMessageHandlerUnit.h"
#include "GlobalUnit.h"
#include "HandMessageHandlerUnit.h"
#include "MemberMessageHandlerUnit.h"
#include "OperatorStatusUnit.h"
#include "PoliceMessageHandlerUnit.h"
#include "SysOptionUnit.h"

const char* const kListenerStoppedLine = "接口监听服务器已经停止。";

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

void TServerControl::StartServer() {
  server_ = std::make_unique<TTcpServer>(&CreateMessageHandler);
  TListenerOptions options;
  options.Port = ListenerPortOf(InterfaceMode);
  options.MaxConnections = static_cast<std::size_t>(SysOption->MaxConnections);
  // The PMS host may always connect; more peers only as the hotel lists them.
  options.AllowedHosts = SysOption->PmsServer;
  if (!SysOption->PmsAllowedHosts.empty()) options.AllowedHosts += "," + SysOption->PmsAllowedHosts;
  addStatusLine_(ListenerStatusLine(InterfaceMode));
  server_->Activate(options);
  SetListenerPort(server_->LocalPort());
}

void TServerControl::StopServer() {
  if (server_ && !server_->Deactivate()) {
    WriteLine("Terminate Thread Timeout");
    ShowErrorMessage("Terminate Thread Timeout");
  }
  SetListenerPort(0);
  addStatusLine_(kListenerStoppedLine);
}
