#include "WebModuleUnit.h"

#include <dlfcn.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "DescriptorLimitUnit.h"
#include "EncoderClaimUnit.h"
#include "GlobalUnit.h"
#include "IniFile.h"
#include "IssueCardUnit.h"
#include "KeyLookupUnit.h"

namespace {

using TStart = void* (*)(const char*, char*, std::size_t);
using TStop = void (*)(void*);

// What only the module calls: kept in the program, which the module takes them from.
[[gnu::used]] const void* const kForWebModule[] = {reinterpret_cast<const void*>(&LookUpKey),
                                                   reinterpret_cast<const void*>(&KeyLookupText),
                                                   reinterpret_cast<const void*>(&TryClaimEncoder),
                                                   reinterpret_cast<const void*>(&EncoderClaimHolder),
                                                   reinterpret_cast<const void*>(&IssueKey),
                                                   reinterpret_cast<const void*>(&CardMinute),
                                                   reinterpret_cast<const void*>(&OpenFileLimit),
                                                   reinterpret_cast<const void*>(&DescriptorReserve)};

std::string ModulePath() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::filesystem::path beside = self.parent_path() / "quarvel-web.so";
    if (std::filesystem::exists(beside, ec)) return beside.string();
  }
  return QUARVEL_INSTALLED_WEB_MODULE;
}

}  // namespace

std::unique_ptr<TWebModule> TWebModule::Start(const std::string& programFolder) {
  const IniFile ini(programFolder + "Option.ini");
  const std::string listen = ini.ReadString("HttpsServer", "Listen", "");
  if (listen.find_first_not_of(" \t") == std::string::npos) {
    if (ini.ReadBool("HttpsServer", "Console", false))
      WriteNotice("HTTPS: [HttpsServer] Console=1, but Listen is empty: the browser console is served by the HTTPS "
                  "server; set Listen (for example 0.0.0.0:8443) with Certificate and PrivateKey");
    return nullptr;
  }
  const std::string path = ModulePath();
  // Never closed: its threads and thread-locals end with the process at the latest.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr)
    throw std::runtime_error("HTTPS server not started: its module " + path + " does not load (" + dlerror() + ")");
  const auto start = reinterpret_cast<TStart>(dlsym(module, "QuarvelWebStart"));
  const auto stop = reinterpret_cast<TStop>(dlsym(module, "QuarvelWebStop"));
  if (start == nullptr || stop == nullptr)
    throw std::runtime_error("HTTPS server not started: " + path + " is not this program's web module");
  char error[1024];
  void* server = start(programFolder.c_str(), error, sizeof error);
  if (server == nullptr) {
    if (error[0] != '\0') throw std::runtime_error(error);
    return nullptr;
  }
  return std::unique_ptr<TWebModule>(new TWebModule(server, stop));
}

TWebModule::~TWebModule() { Stop(); }

void TWebModule::Stop() {
  if (server_ != nullptr) stop_(server_);
  server_ = nullptr;
}
