#pragma once

// A minimal blocking HTTP/1.1 client for end-to-end tests, over loopback only.

#include <map>
#include <string>

namespace orvel::test {

struct HttpResponse {
  int status = 0;                              // 0 when no response arrived
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string raw;
};

// Sends one request with "Connection: close" and reads the answer to the end.
HttpResponse httpRequest(int port, const std::string& method, const std::string& target,
                         const std::string& body = "",
                         const std::map<std::string, std::string>& headers = {});

// Sends raw bytes and returns everything the server answered until it closed. With
// halfClose the client then shuts its sending side, as a client that gives up does.
std::string rawExchange(int port, const std::string& bytes, bool halfClose = false);

// Polls GET /health until it answers 200 or the time runs out (generous: a loaded
// machine may take seconds to start a sanitized binary).
bool waitHealthy(int port, int timeoutMs = 60000);

}  // namespace orvel::test
