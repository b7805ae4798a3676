// The browser console on the HTTPS server: its pages, styles and scripts
// under /console/ (/ leads there), its JSON answers and its event stream
// under /console/api/, each answer with a content security policy that
// allows only our own scripts.
#pragma once

#include <memory>
#include <string>

class THttpsServer;
class TConsoleService;

// Where the pages are: the source tree's web/console for a program run from
// its build tree, else the installed folder.
std::string ConsoleFilesFolder();

// The handlers keep `service` while the server keeps them.
void AddConsoleRoutes(THttpsServer& server, std::shared_ptr<TConsoleService> service, const std::string& filesFolder);
