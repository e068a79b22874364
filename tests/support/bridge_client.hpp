#pragma once
// A page of the headless program: talks to the page bridge over its websocket the way the web UI
// does (invoke by name with JSON arguments, answered by id; events pushed by the core).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "support/fake_page.hpp"

namespace qh::test {

class BridgeClient {
 public:
  // Connects as the window `label` with the bridge's secret.
  BridgeClient(std::uint16_t port, const std::string& secret, const std::string& label = "main");
  ~BridgeClient();
  BridgeClient(const BridgeClient&) = delete;
  BridgeClient& operator=(const BridgeClient&) = delete;

  bool connected() const { return connected_; }
  const std::string& connect_error() const { return connect_error_; }

  PageAnswer invoke(const std::string& command, const json& args = json::object(),
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Sends an invoke without waiting; `await_answer` collects it later.
  std::uint64_t send_invoke(const std::string& command, const json& args = json::object());
  // Sends a message exactly as given (for malformed messages); the id it carries is awaited.
  void send_raw(const std::string& text);
  PageAnswer await_answer(std::uint64_t id, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Payloads of the events of this name received so far.
  std::vector<json> events(const std::string& name) const;
  bool wait_for_event(const std::string& name, std::size_t count, std::chrono::milliseconds timeout);
  void clear_events();

 private:
  struct Impl;
  // On the I/O thread: the next message read, the first waiting message written.
  void read_next();
  void write_next();

  std::unique_ptr<Impl> impl_;
  bool connected_ = false;
  std::string connect_error_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::uint64_t, PageAnswer> answers_;
  std::vector<std::pair<std::string, json>> events_;
  std::uint64_t next_id_ = 1;
  bool closed_ = false;
  std::thread reader_;  // the I/O thread
};

}  // namespace qh::test
