#pragma once

// A running application on the simulated shell, and pages that call its commands the way the web
// UI does: by name, with JSON arguments, answered by a promise that resolves or rejects.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "commands/dispatcher.hpp"
#include "core/json.hpp"
#include "platform/app_handle.hpp"
#include "platform/sim/sim_shell.hpp"
#include "support/temp_dir.hpp"

namespace qh::test {

struct PageAnswer {
  bool ok = false;
  json value;  // the resolved value, or the rejection reason
  bool timed_out = false;

  // The rejection text ("" when the call resolved).
  std::string error() const { return !ok && value.is_string() ? value.get<std::string>() : std::string(); }
};

// The simulated application: shell with its main-thread loop on a thread of its own, runtime,
// shared-object registry and dispatcher over `table`. The application data directory is private.
class SimApp {
 public:
  // Files shipped beside the executable are looked up in `resource_dir` (the build directory when
  // none is given).
  explicit SimApp(std::shared_ptr<commands::CommandTable> table = nullptr,
                  std::optional<std::filesystem::path> resource_dir = std::nullopt);
  ~SimApp();
  SimApp(const SimApp&) = delete;
  SimApp& operator=(const SimApp&) = delete;

  platform::sim::SimShell& shell() { return *shell_; }
  const AppHandle& app() const { return app_; }
  const std::filesystem::path& data_dir() const { return data_.path(); }
  commands::CommandTable& table() { return *table_; }

  // Stops the event loop (if still running) and waits for it.
  void stop();

 private:
  TempDir data_;
  std::shared_ptr<platform::sim::SimShell> shell_;
  std::shared_ptr<rt::Runtime> runtime_;
  AppHandle app_;
  std::shared_ptr<commands::CommandTable> table_;
  std::shared_ptr<commands::Dispatcher> dispatcher_;
  std::thread loop_;
};

class FakePage {
 public:
  explicit FakePage(SimApp& app, std::string label = "main") : app_(app), label_(std::move(label)) {}

  PageAnswer invoke(const std::string& command, json args = json::object(),
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The call carries a raw byte payload instead of JSON.
  PageAnswer invoke_bytes(const std::string& command, std::vector<std::uint8_t> bytes,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  PageAnswer call(const std::string& command, std::variant<json, std::vector<std::uint8_t>> payload,
                  std::chrono::milliseconds timeout);
  SimApp& app_;
  std::string label_;
};

}  // namespace qh::test
