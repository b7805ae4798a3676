#include "WebServiceUnit.h"

#include "GlobalUnit.h"
#include "RoomKeysOutboundUnit.h"

std::unique_ptr<THttpsServer> StartWebService(const std::string& programFolder) {
  THttpsServerOptions options = LoadHttpsServerOptions(programFolder);
  if (options.Listen.empty()) return nullptr;
  auto server = std::make_unique<THttpsServer>(options);
  // Each user of the server adds its routes here, before Start.
  AddRoomKeysOutbound(*server, LoadRoomKeysSettings(programFolder, options));
  server->Start();
  return server;
}
