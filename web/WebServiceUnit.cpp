/*
 * Assembles the HTTPS server in one pass: options decide whether there is one, limits are fixed at
 * construction, routes are added, and listening comes last. The caller ends up as sole owner.
 */
#include "WebServiceUnit.h"

#include "ConsoleRoutesUnit.h"
#include "ConsoleServiceUnit.h"
#include "ConsoleUserUnit.h"
#include "GlobalUnit.h"
#include "RoomKeysOutboundUnit.h"
#include "IniFile.h"

std::unique_ptr<THttpsServer> StartWebService(const std::string& programFolder) {
  THttpsServerOptions options = LoadHttpsServerOptions(programFolder);
  if (options.Listen.empty()) return nullptr;
  // The folder is joined as it stands, so programFolder must end with a path separator.
  const bool console = IniFile(programFolder + "Option.ini").ReadBool("HttpsServer", "Console", false);
  THttpsLimits limits;
  // Each watching console holds a stream (and its thread) besides the page's requests.
  limits.MaxStreams = kConsoleStreams;
  auto server = std::make_unique<THttpsServer>(options, limits);
  // Each user of the server adds its routes here, before Start.
  AddRoomKeysOutbound(*server, LoadRoomKeysSettings(programFolder, options));
  if (console) {
    // This list only picks the notice and is then dropped; neither an unreadable nor an empty list
    // stops the start.
    std::vector<TConsoleUser> users;
    std::string error;
    if (!LoadConsoleUsers(programFolder, users, error))
      WriteNotice("HTTPS: the browser console's users cannot be read (" + error + "): nobody can log in");
    else if (users.empty())
      WriteNotice("HTTPS: [HttpsServer] Console=1, but the console has no users yet: add one with "
                  "quarvel --console-user add NAME --role admin (the service reads it at the next login)");
    TConsoleLimits consoleLimits;
    consoleLimits.MaxWatchers = kConsoleStreams;
    auto service = std::make_shared<TConsoleService>(programFolder, consoleLimits);
    service->Start();
    // The move leaves `service` empty, so Start has to be called on it before this.
    AddConsoleRoutes(*server, std::move(service), ConsoleFilesFolder());
  }
  // If this throws, `server` is destroyed during unwinding and the caller gets only the exception.
  server->Start();
  return server;
}
