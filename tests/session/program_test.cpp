// Browser sign-in by the whole program: the real program started headless, the web application's
// connections sent to the local stand-in (QUILLHARBOR_WEB_APP_ADDRESS, its authority in
// QUILLHARBOR_WEB_APP_CA_FILE), and the system browser replaced by a test opener that follows the
// address it is given. The page's call answers the stand-in's token after the code exchange.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/running_app.hpp"
#include "commands/desktop_auth.hpp"
#include "doubles/fake_browser.hpp"
#include "doubles/https_double.hpp"
#include "doubles/test_pki.hpp"
#include "platform/sim/sim_opener.hpp"
#include "session_config.hpp"

namespace qh {
namespace {

using namespace std::chrono_literals;

// Sets environment entries for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::string>> entries) {
    for (const auto& [name, value] : entries) {
      names_.push_back(name);
      ::setenv(name, value.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const char* name : names_) ::unsetenv(name);
  }

 private:
  std::vector<const char*> names_;
};

TEST(ProgramBrowserSignIn, TheProgramSignsInThroughTheStandInOfTheWebApplication) {
  doubles::TestCa ca;
  doubles::HttpsDouble server(ca);
  server.set_custom_token("custom-token-of-the-stand-in");
  ScopedEnv env{{"QUILLHARBOR_WEB_APP_ADDRESS", "127.0.0.1:" + std::to_string(server.port())},
                {"QUILLHARBOR_WEB_APP_CA_FILE", ca.ca_file()}};
  const std::string origin = build_config::WEB_APP_ORIGIN;
  doubles::FakeBrowser browser{ca.ca_file()};
  // The headless program's opener is the simulated one: the test's browser follows what it is
  // given, with the web application's host resolved to the stand-in.
  std::shared_ptr<platform::sim::SimOpener> opener;
  test::RunningApp app([&](const AppHandle& handle) {
    opener = std::dynamic_pointer_cast<platform::sim::SimOpener>(handle.state<platform::Opener>());
    if (!opener) return;
    opener->set_handler([&](const std::string& url) -> Status {
      browser.open(url.starts_with(origin + "/") ? server.origin() + url.substr(origin.size()) : url);
      return {};
    });
  });
  ASSERT_TRUE(app.running());
  ASSERT_TRUE(opener) << "the program's opener is not the simulated one";
  auto page = app.page();
  ASSERT_TRUE(page->connected()) << page->connect_error();

  auto answer = page->invoke("start_browser_signin", {{"email", "dr.who@clinic.example"}}, 60s);
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, "custom-token-of-the-stand-in");
  // The sign-in page and the code exchange both went to the one origin.
  ASSERT_EQ(opener->opened().size(), 1u);
  EXPECT_TRUE(opener->opened()[0].starts_with(origin + "/auth/desktop-signin?port=")) << opener->opened()[0];
  ASSERT_EQ(server.signin_visits().size(), 1u);
  EXPECT_EQ(server.signin_visits()[0].email, "dr.who@clinic.example");
  ASSERT_EQ(server.exchange_calls().size(), 1u);
  EXPECT_TRUE(server.exchange_calls()[0].verifier_matched);
  auto replies = browser.wait_for_replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(replies[0].body, commands::desktop_auth::success_page());
}

}  // namespace
}  // namespace qh
