#pragma once
// A loopback TCP server for the sidecar tests: records each request line it receives and answers
// with the bytes a test scripted (by default one success line), then closes the connection.
// Connections that end without a request (readiness checks) are only counted.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qh::test {

class ScriptedServer {
 public:
  ScriptedServer() {
    // Close-on-exec, like every socket of the program: a child started meanwhile (the sidecar)
    // must not hold this listener and so look like the program that answers on its port.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listener_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }

  // The next requests are answered with these bytes, in order; once used up, with the default.
  void reply(std::string bytes) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(bytes));
  }
  // Answer of requests without a scripted reply.
  void default_reply(std::string bytes) {
    std::lock_guard lock(mutex_);
    default_ = std::move(bytes);
  }
  // Requests are left unanswered (the connection stays open until the client gives up).
  void never_answer() { silent_ = true; }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Connections that ended without a request, once at least `at_least` of them were seen (or
  // after a few seconds).
  int empty_connections(int at_least = 0) const {
    for (int i = 0; i < 500 && empty_.load() < at_least; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return empty_.load();
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string received;
      char c = 0;
      bool line = false;
      while (::read(fd, &c, 1) == 1) {
        received.push_back(c);
        if (c == '\n') {
          line = true;
          break;
        }
      }
      if (!line) {
        ++empty_;
        ::close(fd);
        continue;
      }
      std::string answer;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(received);
        if (!replies_.empty()) {
          answer = replies_.front();
          replies_.pop_front();
        } else {
          answer = default_;
        }
      }
      if (silent_) {
        while (!stop_ && ::read(fd, &c, 1) > 0) {
        }
      } else {
        (void)!::write(fd, answer.data(), answer.size());
      }
      ::close(fd);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  std::atomic<int> empty_{0};
  mutable std::mutex mutex_;
  std::deque<std::string> replies_;
  std::string default_ = "{\"status\":\"Success\",\"data\":null}\n";
  std::vector<std::string> requests_;
};

}  // namespace qh::test
