// Browser sign-in by the whole program: the real program started headless, the web application's
// connections sent to the local stand-in (QUILLHARBOR_WEB_APP_ADDRESS, its authority in
// QUILLHARBOR_WEB_APP_CA_FILE), and the system browser replaced by a test opener that follows the
// address it is given. The page's call answers the stand-in's token after the code exchange.
#include <gtest/gtest.h>

#include "app/running_app.hpp"
#include "commands/desktop_auth.hpp"
#include "doubles/fake_browser.hpp"
#include "doubles/https_double.hpp"
#include "doubles/test_pki.hpp"
#include "platform/sim/sim_opener.hpp"
#include "session_config.hpp"
#include "support/scoped_env.hpp"

namespace qh {
namespace {

using namespace std::chrono_literals;

TEST(ProgramBrowserSignIn, TheProgramSignsInThroughTheStandInOfTheWebApplication) {
  doubles::TestCa ca;
  doubles::HttpsDouble server(ca);
  server.set_custom_token("custom-token-of-the-stand-in");
  test::ScopedEnv env{{"QUILLHARBOR_WEB_APP_ADDRESS", "127.0.0.1:" + std::to_string(server.port())},
                      {"QUILLHARBOR_WEB_APP_CA_FILE", ca.ca_file()}};
  const std::string origin = build_config::WEB_APP_ORIGIN;
  doubles::FakeBrowser browser{ca.ca_file()};
  // The program opens addresses with a simulated opener registered in place of its own (the
  // system's browser on Windows): the test's browser follows what it is given, with the web
  // application's host resolved to the stand-in.
  auto opener = std::make_shared<platform::sim::SimOpener>();
  test::RunningApp app({}, nullptr, [&](const AppHandle& handle) {
    handle.manage<platform::Opener>(opener);
    opener->set_handler([&](const std::string& url) -> Status {
      browser.open(url.starts_with(origin + "/") ? server.origin() + url.substr(origin.size()) : url);
      return {};
    });
  });
  ASSERT_TRUE(app.running());
  ASSERT_EQ(app.app().state<platform::Opener>(), opener) << "the program's opener is not the test's";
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
