/*
 * Runs a blocking HTTP/1.1 server with one accept thread and one thread per connection. AcceptLoop
 * hands each socket to Serve, which loops over ReadRequest, the handler and the writing of the
 * reply until either side ends the connection. One mutex guards the handler, the recorded
 * requests, the open descriptors and the thread list. The atomic stop flag is checked between
 * short polls, so idle threads notice a shutdown without being woken.
 */
#include "testing/local_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace orvalo::testing {
namespace {

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char above 127 can be, hence the
  // cast to unsigned char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

}  // namespace

std::string HttpRequest::Header(const std::string& name) const {
  std::string want = Lower(name);
  for (const auto& [k, v] : headers) {
    if (Lower(k) == want) return v;
  }
  return "";
}

bool HttpRequest::HasHeader(const std::string& name) const {
  std::string want = Lower(name);
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return Lower(h.first) == want; });
}

HttpResponse HttpResponse::Json(const std::string& body, int status, const std::string& reason) {
  HttpResponse r;
  r.status = status;
  r.reason = reason;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = body;
  return r;
}

LocalHttpServer::LocalHttpServer(Handler handler, bool keepBodies)
    : keepBodies_(keepBodies), handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one it chose.
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listenFd_, 128) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof(addr);
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop uses the listening socket at once. Clients can connect as soon
  // as the constructor returns.
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

// The order matters: the accept thread is joined first so that no connection is added afterwards,
// then the open sockets are shut down to wake threads blocked in send or recv, then those threads
// are joined. A handler that is still running is waited for, not interrupted.
LocalHttpServer::~LocalHttpServer() {
  stop_ = true;
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  // The threads are moved out and joined without the lock, since Serve takes mu_ on its way out
  // and would deadlock against a join that held it.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listenFd_);
}

std::string LocalHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<HttpRequest> LocalHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t LocalHttpServer::requestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

void LocalHttpServer::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void LocalHttpServer::AcceptLoop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms time-out bounds how long the loop takes to see stop_; a blocking accept would not
    // return on its own.
    int rc = ::poll(&p, 1, 50);
    if (rc <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    int connection = ++connections_;
    // Held over both steps, so a connection that ends at once cannot remove its descriptor before
    // it is listed.
    std::lock_guard lock(mu_);
    openFds_.push_back(fd);
    threads_.emplace_back([this, fd, connection] { Serve(fd, connection); });
  }
}

bool LocalHttpServer::WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // One send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would kill the test process.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads more bytes into `buffer`; false on end of stream, error or stop.
static bool ReadMore(int fd, std::string& buffer, const std::atomic<bool>& stop) {
  char chunk[64 * 1024];
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, 50);
    if (rc < 0 && errno != EINTR) return false;
    if (rc <= 0) continue;
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }
  return false;
}

// Takes one request off the front of `buffer` and leaves any bytes after it for the next call,
// which is what makes pipelined requests on one connection work. False ends the connection, and a
// request cut off midway is not recorded.
bool LocalHttpServer::ReadRequest(int fd, std::string& buffer, HttpRequest& req) {
  size_t headEnd;
  while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!ReadMore(fd, buffer, stop_)) return false;
  }
  req.rawHead = buffer.substr(0, headEnd);
  buffer.erase(0, headEnd + 4);
  size_t lineEnd = req.rawHead.find("\r\n");
  std::string requestLine = req.rawHead.substr(0, lineEnd);
  size_t sp1 = requestLine.find(' ');
  size_t sp2 = requestLine.rfind(' ');
  // The request line needs two separate spaces. "GET /a?x=1 HTTP/1.1" has them at 3 and 10, giving
  // target "/a?x=1", path "/a" and query "x=1".
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req.method = requestLine.substr(0, sp1);
  req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  size_t pos = lineEnd == std::string::npos ? req.rawHead.size() : lineEnd + 2;
  while (pos < req.rawHead.size()) {
    size_t end = req.rawHead.find("\r\n", pos);
    if (end == std::string::npos) end = req.rawHead.size();
    std::string line = req.rawHead.substr(pos, end - pos);
    pos = end + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    req.headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
  }
  // Counts body bytes even when they are discarded, so bodyBytes is right with keepBodies false.
  auto take = [&](size_t n) {
    if (keepBodies_) req.body.append(buffer, 0, n);
    req.bodyBytes += n;
    buffer.erase(0, n);
  };
  if (Lower(req.Header("Transfer-Encoding")) == "chunked") {
    for (;;) {
      size_t crlf;
      while ((crlf = buffer.find("\r\n")) == std::string::npos) {
        if (!ReadMore(fd, buffer, stop_)) return false;
      }
      size_t size = std::stoul(buffer.substr(0, crlf), nullptr, 16);
      buffer.erase(0, crlf + 2);
      // Waits for the chunk and its closing CRLF: "5\r\nhello\r\n" has size 5 and needs 7 bytes
      // after the size line. The chunk of size 0 ends the body.
      while (buffer.size() < size + 2) {
        if (!ReadMore(fd, buffer, stop_)) return false;
      }
      take(size);
      buffer.erase(0, 2);
      if (size == 0) break;
    }
  } else if (std::string cl = req.Header("Content-Length"); !cl.empty()) {
    uint64_t remaining = std::stoull(cl);
    while (remaining > 0) {
      if (buffer.empty() && !ReadMore(fd, buffer, stop_)) return false;
      // Takes no more than the declared length, since the buffer may already hold the start of the
      // next request.
      size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, buffer.size()));
      take(n);
      remaining -= n;
    }
  }
  return true;
}

void LocalHttpServer::Serve(int fd, int connection) {
  std::string buffer;
  while (!stop_) {
    HttpRequest req;
    req.connection = connection;
    if (!ReadRequest(fd, buffer, req)) break;
    Handler handler;
    {
      // Records the request before it is answered, so it counts even if the reply is delayed or
      // dropped. The handler is copied and run outside the lock, so it may itself call requests()
      // or SetHandler, and a slow one does not block other connections.
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      handler = handler_;
    }
    HttpResponse resp = handler ? handler(req) : HttpResponse{};
    auto until = std::chrono::steady_clock::now() + resp.delay;
    // Sleeps in 5 ms steps so that a long delay does not hold up the destructor.
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (stop_ || resp.dropConnection) break;
    if (!resp.raw.empty()) {
      WriteAll(fd, resp.raw.data(), resp.raw.size());
      break;
    }
    std::string head = "HTTP/1.1 " + std::to_string(resp.status) +
                       (resp.reason.empty() ? "" : " " + resp.reason) + "\r\n";
    bool hasLength = false;
    for (const auto& [k, v] : resp.headers) {
      head += k + ": " + v + "\r\n";
      if (Lower(k) == "content-length") hasLength = true;
    }
    // A Content-Length set by the test is kept, even one that does not match the body.
    if (!hasLength) head += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    head += "\r\n";
    if (!WriteAll(fd, head.data(), head.size())) break;
    if (resp.cutAfter) {
      // The head has already declared the full length, so the client sees a truncated transfer: a
      // 10-byte body with cutAfter 4 announces 10 and sends 4.
      WriteAll(fd, resp.body.data(), std::min(*resp.cutAfter, resp.body.size()));
      break;
    }
    // A reply to HEAD carries the length of the body but not the body; sending it would be read as
    // the start of the next reply.
    if (req.method != "HEAD" && !WriteAll(fd, resp.body.data(), resp.body.size())) break;
    if (Lower(req.Header("Connection")) == "close") break;
  }
  std::lock_guard lock(mu_);
  // Unlisted and closed under one lock, so the destructor cannot shut down a descriptor number
  // that has since been reused.
  openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace orvalo::testing
