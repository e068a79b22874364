/*
 * Runs the application in-process on the simulated shell and calls its commands as a page would.
 * SimApp wires shell, runtime, command table and dispatcher, then returns once the loop thread is
 * running. A FakePage call goes through the shell to the dispatcher, and its answer comes back
 * through a one-shot channel on which the test thread waits.
 */
#include "support/fake_page.hpp"

#include "app_context.hpp"
#include "commands/mod.hpp"
#include "core/channel.hpp"
#include "support/wait_until.hpp"

namespace qh::test {

SimApp::SimApp(std::shared_ptr<commands::CommandTable> table, std::optional<std::filesystem::path> resource_dir)
    : data_("qh-app-") {
  platform::ShellConfig config;
  config.identifier = "com.quillharbor.test";
  config.product_name = "Quillharbor";
  config.data_dir = data_.path() / "appdata";
  config.resource_dir = resource_dir ? *resource_dir : std::filesystem::path(QH_BINARY_DIR);
  // The pages' capability list as the program is built with it.
  config.capabilities = std::make_shared<const platform::capabilities::CapabilityList>(
      app_context::capability_list(app_context::build_host_settings()));
  shell_ = std::make_shared<platform::sim::SimShell>(config);
  runtime_ = std::make_shared<rt::Runtime>(2, 2);
  app_ = AppHandle(shell_, runtime_);
  table_ = table ? std::move(table) : commands::build_command_table();
  dispatcher_ = std::make_shared<commands::Dispatcher>(app_, table_);
  // Set before the loop starts, so the handler is in place for the first page call.
  shell_->set_invoke_handler(
      [d = dispatcher_](platform::Invocation&& inv) { return d->app_invoke_handler(std::move(inv)); });
  loop_ = std::thread([s = shell_] { s->run(); });
  while (!shell_->running()) std::this_thread::yield();
}

void SimApp::stop() {
  // Makes a second stop harmless: the destructor calls it again after a test has done so.
  if (!loop_.joinable()) return;
  // The loop calls the run handler: drop it there, before the exit request that calls it.
  shell_->post_to_main([s = shell_.get()] { s->set_run_event_handler(nullptr); });
  shell_->request_exit(0);
  loop_.join();
}

SimApp::~SimApp() {
  stop();
  runtime_->shutdown();
  // The handler holds the dispatcher, whose application handle holds the shell: break the cycle.
  shell_->set_invoke_handler(nullptr);
  app_.clear_state();
}

PageAnswer FakePage::call(const std::string& command, std::variant<json, std::vector<std::uint8_t>> payload,
                          std::chrono::milliseconds timeout) {
  auto [tx, rx] = oneshot<PageAnswer>();
  // The callback shares ownership of the sender, so an answer that comes after the time-out still
  // finds it alive.
  auto sender = std::make_shared<OneShotSender<PageAnswer>>(std::move(tx));
  app_.shell().invoke_from_page(label_, command, std::move(payload), [sender](bool ok, std::string text) {
    // Both results and rejections must arrive as JSON text, since this parse throws on anything
    // else.
    sender->send(PageAnswer{ok, json::parse(text), false});
  });
  auto answer = rx.wait_for(patience(timeout));
  if (!answer) return PageAnswer{false, json("no answer"), true};
  return *answer;
}

PageAnswer FakePage::invoke(const std::string& command, json args, std::chrono::milliseconds timeout) {
  return call(command, std::move(args), timeout);
}

PageAnswer FakePage::invoke_bytes(const std::string& command, std::vector<std::uint8_t> bytes,
                                  std::chrono::milliseconds timeout) {
  return call(command, std::move(bytes), timeout);
}

}  // namespace qh::test
