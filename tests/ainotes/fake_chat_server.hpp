#pragma once
// A stand-in for the local chat-completions server: answers POST "/chat/completions" on
// 127.0.0.1, refuses requests whose "X-UZU-Token" is not the expected secret with 401, answers the
// one-token "test" probe with a short completion and every other request with the scripted answer.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace qh::test {

class FakeChatServer {
 public:
  struct Received {
    std::optional<std::string> token;
    std::string content_type;
    std::string body;
  };

  // Listens on `port` (0: any free port) in a thread of its own.
  explicit FakeChatServer(std::uint16_t port = 0) {
    server_.Post("/chat/completions",
                 [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    port_ = port == 0 ? static_cast<std::uint16_t>(server_.bind_to_any_port("127.0.0.1"))
                      : (server_.bind_to_port("127.0.0.1", port) ? port : 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (port_ != 0 && !server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeChatServer() {
    server_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  // The secret every request must carry; none: any request is accepted.
  void expect_token(std::function<std::optional<std::string>()> token) {
    std::lock_guard lock(mutex_);
    expected_ = std::move(token);
  }
  // The answer to generation requests.
  void answer(int status, std::string body, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
    delay_ = delay;
  }
  // The answer whose message content is `content`.
  void answer_content(const nlohmann::json& content) {
    answer(200, nlohmann::json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump());
  }
  std::vector<Received> requests() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

  // For the program form: blocks until the server stops.
  void wait() { thread_.join(); }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    Received r;
    if (req.has_header("X-UZU-Token")) r.token = req.get_header_value("X-UZU-Token");
    r.content_type = req.get_header_value("Content-Type");
    r.body = req.body;
    std::function<std::optional<std::string>()> expected;
    int status = 0;
    std::string body;
    std::chrono::milliseconds delay{};
    {
      std::lock_guard lock(mutex_);
      received_.push_back(r);
      expected = expected_;
      status = status_;
      body = body_;
      delay = delay_;
    }
    if (expected && r.token != expected()) {
      res.status = 401;
      res.set_content("{\"error\":\"invalid token\"}", "application/json");
      return;
    }
    auto request = nlohmann::json::parse(req.body, nullptr, false);
    const bool probe = !request.is_discarded() && request.value("max_completion_tokens", 0) == 1 &&
                       request.contains("messages") && request["messages"].size() == 1 &&
                       request["messages"][0].value("content", "") == "test";
    if (probe) {
      res.status = 200;
      res.set_content(R"({"choices":[{"message":{"role":"assistant","content":"ok"}}]})", "application/json");
      return;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    res.status = status;
    res.set_content(body, "application/json");
  }

  httplib::Server server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::function<std::optional<std::string>()> expected_;
  int status_ = 200;
  std::string body_ = R"({"choices":[{"message":{"role":"assistant","content":"note"}}]})";
  std::chrono::milliseconds delay_{0};
  std::vector<Received> received_;
};

}  // namespace qh::test
