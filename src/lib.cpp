#include "lib.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "build_config.hpp"
#include "build_identity.hpp"
#include "commands/mod.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "platform/app_handle.hpp"
#include "platform/sim/sim_shell.hpp"

namespace qh {
namespace {

constexpr std::string_view kModule = "lib";

// Starts the executable again with the arguments this process received.
void relaunch(const std::vector<std::string>& args) {
  auto exe = platform::current_executable_path();
  if (!exe || args.empty()) {
    QH_ERROR(kModule, "restart failed: the executable path is unknown");
    return;
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(exe->c_str(), argv.data());
  QH_ERROR(kModule, "restart failed: could not start {}", exe->string());
}

platform::WindowConfig main_window_config() {
  platform::WindowConfig c;
  c.label = "main";
  c.url = "index.html";
  c.title = std::string(build::kProductName);
  c.width = 1120;
  c.height = 780;
  c.min_width = 720;
  c.min_height = 560;
  c.background_color = "#242424";
  return c;
}

}  // namespace

int run(const std::vector<std::string>& args) {
  log::init_from_env();

  // Ctrl+C and termination requests become ordinary exit requests of the event loop.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  platform::ShellConfig config;
  config.identifier = std::string(build::kIdentifier);
  config.product_name = std::string(build::kProductName);
  config.args = args;
  auto shell = std::make_shared<platform::sim::SimShell>(config);
  auto runtime = std::make_shared<rt::Runtime>();
  AppHandle app(shell, runtime);

  auto dispatcher = std::make_shared<commands::Dispatcher>(app, commands::build_command_table());
  shell->set_invoke_handler([dispatcher](platform::Invocation&& inv) { return dispatcher->app_invoke_handler(std::move(inv)); });

  if (auto w = shell->create_window(main_window_config()); !w) {
    QH_WARN(kModule, "could not create the main window: {}", w.error());
  }

  std::jthread signal_thread = spawn_named_thread("quillharbor-sig", [shell, signals](std::stop_token) {
    int sig = 0;
    if (sigwait(&signals, &sig) == 0) shell->request_exit(0);
  });
  signal_thread.detach();

  std::cerr << "quillharbor " << build::kVersion << ": running without a display (simulated shell); "
            << "press Ctrl+C to quit" << std::endl;
  int code = shell->run();
  runtime->shutdown();
  if (code == platform::kRestartCode) {
    relaunch(args);
    return 1;
  }
  return code;
}

int app_main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  if (wants_build_info(args)) {
    std::fputs(build_identity_line(args).c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  return run(args);
}

}  // namespace qh
