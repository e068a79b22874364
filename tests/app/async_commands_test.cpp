// Async commands of the real program, headless: calls that wait (for a browser, for the web
// application) hold no thread, so other async commands keep answering.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "commands/desktop_auth.hpp"
#include "doubles/fake_browser.hpp"
#include "platform/sim/sim_opener.hpp"
#include "running_app.hpp"

namespace qh {
namespace {

using namespace std::chrono_literals;

// A web application that takes every connection and never answers until it is closed.
class SilentWebApp {
 public:
  SilentWebApp() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener_, 64) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~SilentWebApp() {
    stop_ = true;
    thread_.join();
    close_all();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }

  bool wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return held_.size() >= count; });
  }

  // Closes every held connection: the requests waiting on them fail.
  void close_all() {
    std::lock_guard lock(mutex_);
    for (int fd : held_) ::close(fd);
    held_.clear();
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      held_.push_back(fd);
      changed_.notify_all();
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> held_;
  std::thread thread_;
};

// The browser coming back to the loopback listener with a code and the attempt's own state.
void come_back(const std::string& signin_url) {
  auto value = [&](const std::string& key) {
    auto at = signin_url.find(key + "=");
    auto end = signin_url.find('&', at);
    return signin_url.substr(at + key.size() + 1,
                             end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
  };
  const auto port = static_cast<std::uint16_t>(std::stoi(value("port")));
  doubles::send_raw_request(
      port, doubles::browser_get_request("/callback?code=c-" + value("state") + "&state=" + value("state"), port),
      120s);
}

TEST(AsyncCommands, TwentySignInsWaitingForTheWebApplicationLeaveOtherCommandsAnswering) {
  SilentWebApp web;
  ASSERT_NE(web.port(), 0);
  std::mutex browsers_mutex;
  std::vector<std::thread> browsers;
  auto join_browsers = [&] {
    std::lock_guard lock(browsers_mutex);
    for (auto& b : browsers) b.join();
    browsers.clear();
  };
  {
    test::RunningApp app([&](const AppHandle& a) {
      auto config = std::make_shared<commands::desktop_auth::SignInConfig>();
      config->web_app_origin = fmt::format("http://127.0.0.1:{}", web.port());
      config->signin_timeout = 60s;
      config->exchange_timeout = 120s;
      a.manage(config);
      auto opener = std::dynamic_pointer_cast<platform::sim::SimOpener>(a.state<platform::Opener>());
      ASSERT_TRUE(opener);
      opener->set_handler([&](const std::string& url) -> Status {
        std::lock_guard lock(browsers_mutex);
        browsers.emplace_back([url] { come_back(url); });
        return {};
      });
    });
    ASSERT_TRUE(app.running());
    auto page = app.page();
    ASSERT_TRUE(page->connected()) << page->connect_error();

    // Each sign-in gets its browser callback and then waits for the web application's answer.
    std::vector<std::uint64_t> signins;
    for (std::size_t i = 1; i <= 20; ++i) {
      signins.push_back(page->send_invoke("start_browser_signin"));
      ASSERT_TRUE(web.wait_for_connections(i, 30s)) << "sign-in " << i << " never reached the web application";
    }

    // Async commands still answer, and the waiting sign-ins do too once the web application
    // gives up on them.
    auto models = page->invoke("get_available_models", json::object(), 30s);
    EXPECT_TRUE(models.ok) << models.value;
    EXPECT_TRUE(models.value.is_array());
    auto any = page->invoke("has_any_models_available", json::object(), 30s);
    EXPECT_TRUE(any.ok) << any.value;

    web.close_all();
    for (auto id : signins) {
      auto answer = page->await_answer(id, 60s);
      ASSERT_FALSE(answer.timed_out);
      EXPECT_TRUE(answer.error().starts_with("Could not complete sign-in with Quillharbor: ")) << answer.value;
    }
  }
  join_browsers();
}

}  // namespace
}  // namespace qh
