#pragma once
// The real program, started headless inside the test process: the real `run` and start-up with
// its own data directory, the simulated audio backend and the local doubles of outside services
// registered before start-up; pages reach it through its page bridge.

#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "doubles/token_provider.hpp"
#include "firebase_auth.hpp"
#include "lib.hpp"
#include "managers/user_session.hpp"
#include "platform/app_handle.hpp"
#include "platform/headless_shell.hpp"
#include "support/bridge_client.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace qh::test {

class RunningApp {
 public:
  // `before_setup` registers further doubles.
  explicit RunningApp(std::function<void(const AppHandle&)> before_setup = nullptr)
      : RunningApp(std::filesystem::path(), std::move(before_setup)) {}
  // The program again on the home of an earlier one (its settings and notes), or on a fresh home
  // when `home` is empty. `before_facilities` registers what stands in for the system's facilities.
  explicit RunningApp(std::filesystem::path home, std::function<void(const AppHandle&)> before_setup = nullptr,
                      std::function<void(const AppHandle&)> before_facilities = nullptr)
      : own_home_("qh-running-"), home_(home.empty() ? own_home_.path() : std::move(home)) {
    test::set_env("HOME", home_.string());
    test::set_env("XDG_DATA_HOME", (home_ / "data").string());
    test::set_env("XDG_CONFIG_HOME", (home_ / "config").string());
    test::set_env("QUILLHARBOR_AUDIO", "sim");
    // Its own temporary folder: start-up clears the leftover recording folders of this user there,
    // which must not be the folders of another program running at the same time.
    if (const char* tmp = std::getenv("TMPDIR")) saved_tmpdir_ = tmp;
    std::filesystem::create_directories(home_ / "tmp");
    test::set_env("TMPDIR", (home_ / "tmp").string());
    test::unset_env("DISPLAY");
    test::unset_env("WAYLAND_DISPLAY");
    test::unset_env("QUILLHARBOR_BRIDGE_PORT");
    std::promise<AppHandle> started;
    auto ready = started.get_future();
    RunHooks hooks;
    hooks.before_facilities = std::move(before_facilities);
    hooks.before_setup = [this, before_setup](const AppHandle& app) {
      app.manage(std::make_shared<firebase_auth::Verifier>(
          firebase_auth::Settings{"proj", "https://issuer.test/", tokens_.server.public_keys_url(),
                                  tokens_.ca.ca_file()},
          std::make_shared<SystemClock>()));
      if (before_setup) before_setup(app);
    };
    hooks.started = [&started](const AppHandle& app) { started.set_value(app); };
    loop_ = std::thread([this, hooks] {
      exit_code_ = run({"quillharbor", "--headless"}, hooks);
      ended_.set_value();
    });
    if (ready.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return;
    app_ = ready.get();
    auto* shell = dynamic_cast<platform::HeadlessShell*>(&app_.shell());
    port_ = shell->bridge().port();
    secret_ = shell->bridge().secret();
  }

  ~RunningApp() {
    stop();
    if (saved_tmpdir_) {
      test::set_env("TMPDIR", *saved_tmpdir_);
    } else {
      test::unset_env("TMPDIR");
    }
  }

  bool running() const { return static_cast<bool>(app_); }
  const AppHandle& app() const { return app_; }
  std::uint16_t port() const { return port_; }
  const std::string& secret() const { return secret_; }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path data_dir() const { return home_ / "data" / "com.quillharbor.desktop"; }

  std::unique_ptr<BridgeClient> page(const std::string& label = "main") const {
    return std::make_unique<BridgeClient>(port_, secret_, label);
  }

  // A token of the test identity provider for `user`.
  std::string token_for(const std::string& user) const {
    auto now = static_cast<std::uint64_t>(SystemClock::instance().unix_seconds());
    json claims = {{"aud", "proj"},  {"iss", "https://issuer.test/proj"},
                   {"sub", user},    {"exp", now + 600},
                   {"iat", now - 5}, {"auth_time", now - 5}};
    return tokens_.signer.mint(claims);
  }

  // Ends any visit (the quit guard would refuse the exit) and asks the program to quit.
  void stop() {
    if (!loop_.joinable()) return;
    if (app_) {
      if (auto session = app_.state<UserSession>()) session->cancel_recording_operation();
      app_.request_exit(0);
    }
    loop_.join();
  }
  int exit_code() const { return exit_code_; }
  // Whether the program ended by itself within `limit`.
  bool wait_for_exit(std::chrono::seconds limit) {
    if (ended_future_.wait_for(limit) != std::future_status::ready) return false;
    if (loop_.joinable()) loop_.join();
    return true;
  }

 private:
  TempDir own_home_;
  std::filesystem::path home_;
  std::optional<std::string> saved_tmpdir_;
  doubles::TokenProvider tokens_{"kid-app"};
  AppHandle app_;
  std::uint16_t port_ = 0;
  std::string secret_;
  std::thread loop_;
  std::promise<void> ended_;
  std::future<void> ended_future_ = ended_.get_future();
  int exit_code_ = -1;
};

}  // namespace qh::test
