#include "ConsoleRoutesUnit.h"

#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "ConsoleServiceUnit.h"
#include "HttpsServerUnit.h"

namespace {

// A comment line this often keeps proxies and browsers from closing a quiet stream.
constexpr std::chrono::seconds kKeepAliveEvery{15};
// How long one call of the stream's provider waits: the server's stop is noticed between calls.
constexpr std::chrono::milliseconds kProviderWait{1000};

void SecurityHeaders(httplib::Response& res) {
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
                 "form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
  res.set_header("X-Frame-Options", "DENY");
  // Not no-referrer: with it the browser sends "Origin: null" on the login form, which the login then refuses.
  res.set_header("Referrer-Policy", "same-origin");
}

TConsoleRequest ToRequest(const httplib::Request& req, const std::string& path) {
  TConsoleRequest request;
  request.Method = req.method;
  request.Path = path;
  for (const auto& [key, value] : req.params) request.Params.emplace(key, value);
  const std::string type = req.get_header_value("Content-Type");
  if (type.starts_with("application/x-www-form-urlencoded")) {
    httplib::Params form;
    httplib::detail::parse_query_text(req.body, form);
    for (const auto& [key, value] : form) request.Params.emplace(key, value);
  } else {
    request.Body = req.body;
  }
  request.Cookie = req.get_header_value("Cookie");
  request.Token = req.get_header_value("X-Console-Token");
  request.Origin = req.get_header_value("Origin");
  request.Host = req.get_header_value("Host");
  request.ForwardedHost = req.get_header_value("X-Forwarded-Host");
  request.Peer = req.remote_addr;
  return request;
}

void Apply(const TConsoleResponse& response, httplib::Response& res) {
  res.status = response.Status;
  for (const auto& [name, value] : response.Headers) res.set_header(name, value);
  res.set_content(response.Body, response.ContentType);
  if (response.Hold.count() > 0) HoldAnswer(res, response.Hold);
}

const char* ContentType(const std::string& name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

}  // namespace

std::string ConsoleFilesFolder() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::filesystem::path source = QUARVEL_CONSOLE_SOURCE_DIR;
  if (!ec && self.parent_path() != QUARVEL_INSTALLED_BINDIR && std::filesystem::is_directory(source, ec))
    return source.string() + "/";
  return std::string(QUARVEL_CONSOLE_INSTALLED_DIR) + "/";
}

void AddConsoleRoutes(THttpsServer& server, std::shared_ptr<TConsoleService> service, const std::string& filesFolder) {
  server.Serves("GET /console/ (the browser console)");
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    SecurityHeaders(res);
    res.set_redirect("/console/", 303);
  });
  server.Get("/console", [](const httplib::Request&, httplib::Response& res) {
    SecurityHeaders(res);
    res.set_redirect("/console/", 303);
  });
  server.Get("/console/api/events", [service](const httplib::Request& req, httplib::Response& res) {
    SecurityHeaders(res);
    TConsoleResponse refusal;
    std::shared_ptr<TConsoleWatch> watch = service->OpenWatch(ToRequest(req, "events"), refusal);
    if (!watch) return Apply(refusal, res);
    auto lastWrite = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    res.set_chunked_content_provider("text/event-stream", [watch, lastWrite](std::size_t, httplib::DataSink& sink) {
      std::string chunk;
      if (!watch->Next(chunk, kProviderWait)) {
        sink.done();
        return true;
      }
      const auto now = std::chrono::steady_clock::now();
      if (chunk.starts_with(":") && now - *lastWrite < kKeepAliveEvery) return true;
      *lastWrite = now;
      return sink.write(chunk.data(), chunk.size());
    });
  });
  const auto api = [service](const httplib::Request& req, httplib::Response& res) {
    SecurityHeaders(res);
    Apply(service->Handle(ToRequest(req, req.matches[1].str())), res);
  };
  server.Get(R"(/console/api/([a-z.-]+))", api);
  server.Post(R"(/console/api/([a-z.-]+))", api);
  // Flat names only: nothing outside the folder can be named.
  server.Get(R"(/console/([a-z0-9-]*(\.[a-z]+)?))", [filesFolder](const httplib::Request& req, httplib::Response& res) {
    SecurityHeaders(res);
    std::string name = req.matches[1].str();
    if (name.empty()) name = "index.html";
    std::ifstream in(filesFolder + name, std::ios::binary);
    if (!in || name.find('.') == std::string::npos) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    std::ostringstream content;
    content << in.rdbuf();
    res.set_content(content.str(), ContentType(name));
  });
}
