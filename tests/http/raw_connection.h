// One TCP connection to a server on 127.0.0.1 that the test writes and reads byte by byte,
// for requests no HTTP client would send (half heads, heads without their bodies, blanks in
// header names) and for watching the server close the connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace orvalo::testing {

struct RawReply {
  int status = 0;
  std::string head;  // status line and header lines
  std::string body;

  // The value of header `name` (any letter case), empty when absent.
  std::string Header(std::string_view name) const {
    size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
      size_t end = head.find("\r\n", at + 2);
      std::string_view line(head.data() + at + 2,
                            (end == std::string::npos ? head.size() : end) - (at + 2));
      size_t colon = line.find(':');
      if (colon == name.size() && ::strncasecmp(line.data(), name.data(), name.size()) == 0) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        return std::string(value);
      }
      at = end;
    }
    return "";
  }
};

class RawConnection {
 public:
  explicit RawConnection(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool ok() const { return fd_ >= 0; }

  // Sends all of `data`; false when the connection refuses it (closed, reset).
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one reply: its head and the body its Content-Length announces (no body for the
  // reply to a HEAD request). Nothing when the connection ends first or `limit` passes.
  std::optional<RawReply> ReadReply(std::chrono::milliseconds limit, bool toHead = false) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(deadline)) return std::nullopt;
    }
    RawReply reply;
    reply.head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    if (reply.head.size() > 12) reply.status = std::atoi(reply.head.c_str() + 9);
    size_t length = toHead ? 0 : std::strtoull(reply.Header("Content-Length").c_str(), nullptr, 10);
    while (buffer_.size() < length) {
      if (!Fill(deadline)) return std::nullopt;
    }
    reply.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return reply;
  }

  // Waits until the server ends the connection (end of stream or reset), keeping what
  // arrives before; whether it did within `limit`.
  bool WaitClosed(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Fill(deadline)) {
    }
    return closed_;
  }

  // Bytes received and not yet taken by ReadReply.
  const std::string& pending() const { return buffer_; }
  // Takes whatever has arrived by now without waiting; whether the connection has ended.
  bool Drain() {
    Fill(std::chrono::steady_clock::now());
    return closed_;
  }

 private:
  // Reads what arrives until `deadline`; false at the end of the stream or at the deadline.
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    if (closed_) return false;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
      if (ready < 0) continue;
      if (ready == 0) return false;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        return false;
      }
      buffer_.append(buf, static_cast<size_t>(n));
      return true;
    }
  }

  int fd_ = -1;
  std::string buffer_;
  bool closed_ = false;
};

}  // namespace orvalo::testing
