/*
 * Joins a simulated shell to the page bridge. start() builds the simulated shell first, because
 * the bridge's call handler refers to it, and then starts the bridge with the pages from the
 * application context. Page calls go from the bridge into the simulated shell, and events go
 * straight to the bridge.
 */
#include "platform/headless_shell.hpp"

#include <cstdlib>

namespace qh::platform {

Result<std::shared_ptr<HeadlessShell>> HeadlessShell::start(ShellConfig config,
                                                            const app_context::AppContext& context) {
  if (!config.capabilities) config.capabilities = context.capabilities;
  std::shared_ptr<HeadlessShell> shell(new HeadlessShell());
  shell->sim_ = std::make_shared<sim::SimShell>(std::move(config));
  HeadlessBridge::Options options;
  // An empty variable counts as unset and leaves port 0, an ephemeral port.
  if (const char* port = std::getenv("QUILLHARBOR_BRIDGE_PORT"); port && *port) {
    char* end = nullptr;
    long value = std::strtol(port, &end, 10);
    // Text after the digits ("8080x") leaves end short of the terminator and is refused; a number
    // too large for long comes back as LONG_MAX or LONG_MIN and fails the range test.
    if (*end != '\0' || value < 0 || value > 65535) return Err("QUILLHARBOR_BRIDGE_PORT is not a port number");
    options.port = static_cast<std::uint16_t>(value);
  }
  options.assets = context.assets;
  options.policy = context.config.content_security_policy;
  options.page_scripts = context.config.page_scripts;
  // Weak, so the handler stored in the bridge does not keep the simulated shell alive.
  std::weak_ptr<sim::SimShell> sim = shell->sim_;
  options.on_invoke = [sim](std::string window, std::string command, json args, ReplyChannel::Responder reply) {
    if (auto s = sim.lock()) {
      s->invoke_from_page(std::move(window), std::move(command), std::move(args), std::move(reply));
    } else {
      reply(false, json("The application is shutting down").dump());
    }
  };
  shell->bridge_ = QH_TRY(HeadlessBridge::start(std::move(options)));
  return shell;
}

HeadlessShell::~HeadlessShell() {
  // The bridge is null when start() failed before it was assigned.
  if (bridge_) bridge_->stop();
}

int HeadlessShell::run() {
  int code = sim_->run();
  // Ends page traffic as soon as the main loop is over, without waiting for the destructor.
  bridge_->stop();
  return code;
}

void HeadlessShell::emit(std::string_view event, const ojson& payload) {
  bridge_->emit(std::nullopt, std::string(event), payload);
}

void HeadlessShell::emit_to(std::string_view label, std::string_view event, const ojson& payload) {
  bridge_->emit(std::string(label), std::string(event), payload);
}

}  // namespace qh::platform
