// The pages in Chromium (playwright-core) against the real command table through the
// headless page bridge.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "app_context.hpp"
#include "commands/dispatcher.hpp"
#include "commands/mod.hpp"
#include "platform/app_handle.hpp"
#include "platform/headless_shell.hpp"

namespace {

// What has to stay alive while the browser talks to the bridge. The loop thread must be joined
// before this goes out of scope, since destroying a joinable std::thread ends the process.
struct Program {
  std::shared_ptr<qh::platform::HeadlessShell> shell;
  std::shared_ptr<qh::rt::Runtime> runtime;
  std::shared_ptr<qh::commands::Dispatcher> dispatcher;
  std::thread loop;
};

}  // namespace

TEST(BrowserBridge, PagesReachTheCoreAndStrangersAreRefused) {
  static const auto context = qh::app_context::generate_app_context();
  qh::platform::ShellConfig config;
  config.identifier = "com.quillharbor.test";
  config.args = {"quillharbor"};
  auto shell = qh::platform::HeadlessShell::start(config, context);
  ASSERT_TRUE(shell.has_value()) << shell.error();
  Program p;
  p.shell = *shell;
  p.runtime = std::make_shared<qh::rt::Runtime>();
  qh::AppHandle app(p.shell, p.runtime);
  p.dispatcher = std::make_shared<qh::commands::Dispatcher>(app, qh::commands::build_command_table());
  p.shell->set_invoke_handler(
      [d = p.dispatcher](qh::platform::Invocation&& inv) { return d->app_invoke_handler(std::move(inv)); });
  ASSERT_TRUE(p.shell->create_window(context.config.windows.at(0)).has_value());
  p.loop = std::thread([&] { p.shell->run(); });

  // The script gets the page folder, the plain address and the launch address. After 90 seconds
  // "timeout" ends it with a nonzero status, so a stuck browser fails the status check, and 2>&1
  // puts its error output into the failure message.
  const std::string command = "timeout 90 node " QH_SOURCE_DIR "/tests/shell/browser/bridge_check.mjs " QH_SOURCE_DIR
                              "/ui '" +
                              p.shell->bridge().url("/") + "' '" + p.shell->bridge().launch_url("/") + "' 2>&1";
  FILE* node = popen(command.c_str(), "r");
  ASSERT_NE(node, nullptr);
  std::string output, last;
  char line[4096];
  while (std::fgets(line, sizeof line, node)) {
    output += line;
    last = line;
    // A handshake: the event is sent once the script has printed READY, so that it is not emitted
    // before the script is prepared for it.
    if (last == "READY\n") app.emit("navigate-to-section", "general");
  }
  int status = pclose(node);
  // The loop ends and is joined before the runtime stops, so the main loop is no longer running
  // when its workers go.
  p.shell->request_exit(0);
  p.loop.join();
  p.runtime->shutdown();
  // As the program does at exit: the handler holds the dispatcher, whose handle holds the shell.
  app.clear_state();
  EXPECT_EQ(last, "PASS\n") << output;
  EXPECT_EQ(status, 0) << output;
}
