// A small HTTP/1.1 server on 127.0.0.1 for tests: each connection runs on its own thread,
// requests are answered by a handler and recorded (method, target, raw head, headers, body).
// Replies can be delayed, cut short after part of the body, or written raw, so tests can
// provoke time-outs and broken transfers. Keep-alive is supported; the number of accepted
// connections is counted (for connection-reuse checks).
//
// Thread-safety: the handler runs on connection threads (possibly several at once); the
// accessors may be called from any thread. The destructor stops the server and joins all
// threads.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/loopback_port.h"

namespace orvalo::testing {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;
  std::string rawHead;  // request line and header lines, CRLF-separated
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;        // empty when bodies are not kept
  uint64_t bodyBytes = 0;  // bytes of body received
  int connection = 0;      // 1-based number of the connection that carried it

  // The first header of that name (case-insensitive), or empty text.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct HttpResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Declare the whole body's length but close the connection after this many body bytes.
  std::optional<size_t> cutAfter;
  // Written verbatim instead of a formed reply; the connection is closed afterwards.
  std::string raw;
  // Wait this long before answering (cut short when the server stops).
  std::chrono::milliseconds delay{0};
  // Close the connection without any reply.
  bool dropConnection = false;

  static HttpResponse Json(const std::string& body, int status = 200,
                           const std::string& reason = "OK");
};

class LocalHttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // Starts listening on an ephemeral loopback port. With keepBodies false, request bodies
  // are counted and discarded (for large uploads).
  explicit LocalHttpServer(Handler handler, bool keepBodies = true);
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;
  std::vector<HttpRequest> requests() const;
  size_t requestCount() const;
  int connections() const { return connections_.load(); }
  void SetHandler(Handler handler);

 private:
  void AcceptLoop();
  void Serve(int fd, int connection);
  bool ReadRequest(int fd, std::string& buffer, HttpRequest& req);
  bool WriteAll(int fd, const char* data, size_t n);

  int listenFd_ = -1;
  int port_ = 0;
  bool keepBodies_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<HttpRequest> requests_;
  std::vector<int> openFds_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

}  // namespace orvalo::testing
