#pragma once
// A stand-in for the system browser: it visits the sign-in address on the HTTPS double, follows the
// redirect back to the loopback callback and keeps what the callback page answered.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qh::doubles {

// One answer of the loopback listener as a browser would see it.
struct PageReply {
  bool answered = false;  // false: the connection was closed without an answer
  std::string status_line;
  std::string headers;
  std::string body;
};

// Sends raw bytes to 127.0.0.1:<port> and reads until the server closes the connection.
PageReply send_raw_request(std::uint16_t port, const std::string& request,
                           std::chrono::seconds timeout = std::chrono::seconds(30));

// "GET <target> HTTP/1.1" with the usual browser headers.
std::string browser_get_request(const std::string& target, std::uint16_t port);

class FakeBrowser {
 public:
  enum class Behaviour {
    Follow,                // visit the page, call the callback it redirects to
    WrongStateThenFollow,  // first call the callback with a forged state, then the real one
    FollowTwice,           // call the real callback, then once more with the same code and state
    OpenOnly,              // open the page but never come back (the user closed the tab)
  };

  explicit FakeBrowser(std::string ca_file);
  ~FakeBrowser();

  void set_behaviour(Behaviour behaviour) { behaviour_ = behaviour; }
  // Runs before the callback is called, with the loopback port and the callback target (for tests
  // that send other requests to the listener first).
  void set_probe(std::function<void(std::uint16_t port, const std::string& target)> probe) {
    probe_ = std::move(probe);
  }

  // What the opener calls: the visit runs on a thread of its own.
  void open(const std::string& url);

  std::vector<std::string> opened_urls() const;
  // Waits until the visits started so far are finished; answers every callback reply in order.
  std::vector<PageReply> wait_for_replies(std::chrono::seconds timeout = std::chrono::seconds(60));

 private:
  void visit(std::string url);

  std::string ca_file_;
  std::atomic<Behaviour> behaviour_ = Behaviour::Follow;  // set by the test while a visit may run
  std::function<void(std::uint16_t, const std::string&)> probe_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> urls_;
  std::vector<PageReply> replies_;
  int running_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace qh::doubles
