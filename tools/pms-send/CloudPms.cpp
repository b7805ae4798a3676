/*
 * Sends one key request by HTTP POST and turns the outcome into printed text and an exit status.
 * RunCloudPms reads the URL and the flags, splits the URL into origin and path, takes the body
 * from a file, from standard input or from the flags, and posts it with httplib. Mistakes found
 * before the request is sent go through Usage and give 2. A request without a reply gets a hint
 * from ErrorAdvice and gives 1, as does a reply other than the expected one.
 */
#include "CloudPms.h"

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <iostream>
#include <string>

namespace {

constexpr const char* kUsage =
    "usage: pms-send --room-key URL [--hotel ID] [--user U] [--cacert PEM] [--insecure]\n"
    "                [--json FILE | --key-type T --encoder ID --terminal T --room R\n"
    "                 --start ISO --end ISO --reservation ID --user-id U --keys N]\n"
    "\n"
    "Posts one key request of the cloud PMS to the lock server and prints the HTTP\n"
    "status and the answer. URL is the lock server's base URL (https://host:8443);\n"
    "with --hotel the path /fof/v1/hotels/ID/roomKeysOutbound is added to it,\n"
    "without it URL is the whole address. The password of --user comes from the\n"
    "environment variable PMS_PASSWORD. --json posts the file as it is (- for\n"
    "standard input); otherwise the body is made from the flags: key type New,\n"
    "encoder 1, terminal FO1, validity from now to tomorrow 11:00 UTC by default.\n"
    "--cacert trusts that certificate; --insecure trusts any (tests only).\n"
    "Exit status: 0 for 201 with responseCode OK, 1 for any other answer or\n"
    "none, 2 for a usage error.\n";

std::string JsonText(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // The cast matters where char is signed: UTF-8 bytes from 0x80 up would count as negative
      // and be escaped; this way they pass unchanged.
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The milliseconds are fixed text, as time_t has none to offer: 0 gives 1970-01-01T00:00:00.000Z.
std::string UtcText(std::time_t t) {
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
  return text;
}

// What the library's error means here, and what to do about it.
std::string ErrorAdvice(httplib::Error error, const std::string& origin, const std::string& cacert) {
  using E = httplib::Error;
  // An empty result means there is no advice, and the caller then prints a general text. Whether a
  // certificate file was given decides between two wordings of the same error.
  switch (error) {
    case E::SSLServerVerification:
      return cacert.empty() ? "the server's certificate is not trusted: give the certificate (or its CA) with --cacert PEM"
                            : "the server's certificate is not trusted by " + cacert +
                                  " (another certificate, or not issued for this host name): give the right one with --cacert";
    case E::SSLLoadingCerts:
      return cacert.empty() ? "the system's CA certificates could not be loaded: give the server's with --cacert PEM"
                            : "the --cacert file " + cacert + " is missing, unreadable or holds no PEM certificate";
    case E::Connection:
      return "nothing listens at " + origin + ": check the address and port ([HttpsServer] Listen) and that quarvel runs";
    case E::ConnectionTimeout:
      return "no connection to " + origin + " within 10 s: a firewall, or the wrong address";
    case E::Read:
    case E::Write:
      // Plain HTTP to a TLS port fails at the write or at the read, as the server's close comes.
      return origin.rfind("http://", 0) == 0
                 ? "the server closed the connection without an answer: an HTTPS port takes https://, not http://"
                 : "the server closed the connection without an answer (see the lock server's log)";
    case E::SSLConnection:
      return "no TLS handshake with " + origin + ": that port does not speak HTTPS (the XML port 8886?), or the " +
             "server serves plain HTTP (use http://)";
    default:
      return "";
  }
}

// Returns the exit status, so a caller can report and leave in one statement.
int Usage(const std::string& why) {
  std::fprintf(stderr, "pms-send: %s\n%s", why.c_str(), kUsage);
  return 2;
}

}  // namespace

// argv[0] is already the URL here, not the program's name, so the flags start at index 1.
int RunCloudPms(int argc, char** argv) {
  if (argc < 1) return Usage("--room-key needs the lock server's URL");
  const std::string url = argv[0];
  if (url == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::string hotel, user, cacert, jsonFile;
  bool insecure = false;
  // Read once, so that the request time and the default start in the body are the same moment.
  const std::time_t now = std::time(nullptr);
  std::string keyType = "New", encoder = "1", terminal = "FO1", room, reservation, userId, keys = "1";
  std::string start = UtcText(now), end;
  {
    // One day on, then the clock is set to 11:00. Started at 23:30 UTC on the 5th, the key ends at
    // 11:00 on the 6th, not a full day later. timegm reads the fields as UTC, where mktime would
    // take them as local time.
    std::time_t tomorrow = now + 24 * 3600;
    std::tm utc{};
    gmtime_r(&tomorrow, &utc);
    utc.tm_hour = 11;
    utc.tm_min = utc.tm_sec = 0;
    end = UtcText(timegm(&utc));
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Moves i on, so the loop does not see the value as a flag. A missing value is thrown, as a
    // lambda cannot return from the function around it; the catch below turns it into a usage
    // error.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    try {
      if (arg == "--hotel") hotel = value();
      else if (arg == "--user") user = value();
      else if (arg == "--cacert") cacert = value();
      else if (arg == "--insecure") insecure = true;
      else if (arg == "--json") jsonFile = value();
      else if (arg == "--key-type") keyType = value();
      else if (arg == "--encoder") encoder = value();
      else if (arg == "--terminal") terminal = value();
      else if (arg == "--room") room = value();
      else if (arg == "--start") start = value();
      else if (arg == "--end") end = value();
      else if (arg == "--reservation") reservation = value();
      else if (arg == "--user-id") userId = value();
      else if (arg == "--keys") keys = value();
      else if (arg == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
      } else {
        return Usage("unknown argument " + arg);
      }
    } catch (const std::invalid_argument& e) {
      return Usage(e.what());
    }
  }
  // This value goes into the JSON without quotes, so anything but digits would break the body.
  if (keys.empty() || keys.find_first_not_of("0123456789") != std::string::npos) return Usage("--keys takes a number");

  // scheme://host[:port] for the client, the rest is the path.
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return Usage("the URL needs its scheme: https://host:port");
  const std::size_t slash = url.find('/', scheme + 3);
  // Without a slash the position is npos, and substr then takes the whole URL.
  const std::string origin = url.substr(0, slash);
  std::string path = slash == std::string::npos ? "" : url.substr(slash);
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Added after the end slashes are gone, so a base URL written with or without one gives the same
  // path.
  if (!hotel.empty()) path += "/fof/v1/hotels/" + hotel + "/roomKeysOutbound";
  if (path.empty()) return Usage("no path: give --hotel, or the whole address as URL");

  std::string body;
  if (!jsonFile.empty()) {
    if (jsonFile == "-") {
      // Taken byte for byte: the flags that describe the key have no effect on a body given this
      // way.
      body.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
      std::ifstream in(jsonFile, std::ios::binary);
      if (!in) return Usage(jsonFile + " cannot be read");
      body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  } else {
    // The first fields are always sent; the optional ones follow with their own leading comma, so
    // leaving one out keeps the JSON valid.
    body = "{\"keyType\":" + JsonText(keyType) + ",\"encoderId\":" + JsonText(encoder) +
           ",\"encoderTerminal\":" + JsonText(terminal) +
           ",\"roomKeyType\":\"HardKey\",\"keyUserType\":\"Guest\",\"keyRequestTime\":" + JsonText(UtcText(now)) +
           ",\"noOfKeys\":" + keys;
    if (!room.empty()) body += ",\"roomId\":" + JsonText(room);
    // These two key types carry no validity, even when --start or --end was given. The comparison
    // is case-sensitive.
    if (keyType != "Read" && keyType != "Remove")
      body += ",\"keyValidityStart\":" + JsonText(start) + ",\"keyValidityEnd\":" + JsonText(end);
    if (!reservation.empty())
      body += ",\"reservationIdList\":[{\"id\":" + JsonText(reservation) + ",\"type\":\"Reservation\"}]";
    if (!userId.empty()) body += ",\"userId\":" + JsonText(userId);
    body += "}";
  }

  // The client takes the origin alone; the path is handed over with the request.
  httplib::Client client(origin);
  if (!client.is_valid()) return Usage("the URL " + url + " is not one this client can reach");
  // The cloud PMS waits 20 s for an answer.
  client.set_connection_timeout(std::chrono::seconds(10));
  client.set_tcp_nodelay(true);
  client.set_read_timeout(std::chrono::seconds(20));
  client.set_write_timeout(std::chrono::seconds(10));
  if (!cacert.empty()) client.set_ca_cert_path(cacert.c_str());
  client.enable_server_certificate_verification(!insecure);
  if (!user.empty()) {
    const char* password = std::getenv("PMS_PASSWORD");
    // Only a warning: the request still goes out, and the server decides about the empty password.
    if (password == nullptr)
      std::fprintf(stderr, "pms-send: PMS_PASSWORD is not set: --user %s is sent with an empty password\n", user.c_str());
    client.set_basic_auth(user.c_str(), password != nullptr ? password : "");
  }
  const httplib::Result result = client.Post(path.c_str(), body, "application/json;charset=UTF-8");
  // False only when no HTTP response came. A reply with an error status such as 500 is a result
  // and is printed below.
  if (!result) {
    const std::string advice = ErrorAdvice(result.error(), origin, cacert);
    std::fprintf(stderr, "pms-send: no answer from %s%s: %s (%s)\n", origin.c_str(), path.c_str(),
                 advice.empty() ? "the request failed" : advice.c_str(), httplib::to_string(result.error()).c_str());
    return 1;
  }
  std::printf("HTTP %d\n%s\n", result->status, result->body.c_str());
  // Both conditions must hold for 0. The code is matched as exact text and not parsed as JSON, so
  // it counts only when written without blanks around the colon.
  return result->status == 201 && result->body.find("\"responseCode\":\"OK\"") != std::string::npos ? 0 : 1;
}
