// The pages' capability list: what each window may call of the shell's facilities, checked through
// the simulated shell's page gate with the list the program is built with.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "app_context.hpp"
#include "platform/capabilities.hpp"
#include "platform/clipboard.hpp"
#include "platform/file_key_value_store.hpp"
#include "platform/sim/sim_desktop_input.hpp"
#include "platform/sim/sim_opener.hpp"
#include "support/fake_page.hpp"

namespace {

namespace caps = qh::platform::capabilities;
using qh::json;
using qh::test::FakePage;
using qh::test::SimApp;

const std::vector<std::string> kWindows = {"main", "recording_overlay", "recording_controls"};

// The whole refusal text, compared exactly: for "plugin:fs|read_file" it is "Command
// plugin:fs|read_file not allowed by ACL". It marks a command the window has no grant for; a
// granted command with an argument out of scope is refused in other words.
std::string acl(const std::string& key) { return "Command " + key + " not allowed by ACL"; }

// Builds a fresh simulated application for each test, with a window per label and the services
// that granted commands end in. The fixture keeps its own pointer to each service, so a test can
// see what a page's call did there or prepare what a page will read.
class CapabilityGate : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& label : kWindows) {
      qh::platform::WindowConfig config;
      config.label = label;
      ASSERT_TRUE(app.shell().create_window(config).has_value());
    }
    stores = std::make_shared<qh::platform::FileKeyValueStores>(app.data_dir());
    app.app().manage<qh::platform::KeyValueStores>(stores);
    app.app().manage<qh::platform::Opener>(opener);
    app.app().manage<qh::platform::Clipboard>(clipboard);
  }

  SimApp app;
  std::shared_ptr<qh::platform::FileKeyValueStores> stores;
  std::shared_ptr<qh::platform::sim::SimOpener> opener = std::make_shared<qh::platform::sim::SimOpener>();
  std::shared_ptr<qh::platform::sim::SimClipboard> clipboard = std::make_shared<qh::platform::sim::SimClipboard>();
};

// Facility commands no page calls: refused for every window, whatever the arguments.
TEST_F(CapabilityGate, CommandsNoPageCallsAreRefusedEverywhere) {
  // Some of these are neighbours of granted commands: store set and save are refused although load
  // and get are allowed, and window hide and close although set_size is. The last key has a
  // made-up plugin name and must get the same text.
  const std::vector<std::string> keys = {"plugin:process|exit",
                                         "plugin:process|restart",
                                         "plugin:clipboard-manager|read_text",
                                         "plugin:global-shortcut|unregister_all",
                                         "plugin:global-shortcut|register",
                                         "plugin:autostart|enable",
                                         "plugin:autostart|disable",
                                         "plugin:updater|install",
                                         "plugin:updater|download",
                                         "plugin:fs|read_file",
                                         "plugin:window|hide",
                                         "plugin:window|close",
                                         "plugin:store|set",
                                         "plugin:store|save",
                                         "plugin:webview|internal_toggle_devtools",
                                         "plugin:http|fetch_cancel_body",
                                         "plugin:no-such|thing"};
  for (const auto& window : kWindows) {
    FakePage page(app, window);
    for (const auto& key : keys) {
      auto answer = page.invoke(key, {{"code", 0}});
      EXPECT_FALSE(answer.ok) << window << " " << key;
      EXPECT_EQ(answer.error(), acl(key)) << window;
    }
  }
}

// Each window is granted exactly what its page calls.
TEST_F(CapabilityGate, EachWindowIsGrantedWhatItsPageCalls) {
  // Two flags serve three windows: main has its own, and overlay stands for both recording_overlay
  // and recording_controls, which hold the same grants.
  struct Case {
    std::string key;
    json args;
    bool main, overlay;
  };
  const std::vector<Case> cases = {
      {"plugin:app|version", {}, true, false},
      {"plugin:window|set_size", {{"width", 900}, {"height", 700}}, true, false},
      {"plugin:window|inner_size", {}, true, false},
      {"plugin:window|scale_factor", {}, true, false},
      {"plugin:window|is_maximized", {}, true, false},
      {"plugin:window|is_minimized", {}, true, false},
      {"plugin:clipboard-manager|write_text", {{"text", "note"}}, true, false},
      {"plugin:opener|open_url", {{"url", "https://help.example/"}}, true, false},
      {"plugin:store|load", {{"path", "settings_store.json"}}, true, true},
      {"plugin:store|get", {{"rid", "settings_store.json"}, {"key", "settings"}}, true, true},
  };
  for (const auto& window : kWindows) {
    FakePage page(app, window);
    const bool is_main = window == "main";
    for (const auto& c : cases) {
      auto answer = page.invoke(c.key, c.args);
      const bool expected = is_main ? c.main : c.overlay;
      // The answer's value goes into the message because a granted call can also fail in its
      // service, which ok alone would not tell from a refusal.
      EXPECT_EQ(answer.ok, expected) << window << " " << c.key << ": " << answer.value.dump();
      if (!expected) {
        EXPECT_EQ(answer.error(), acl(c.key));
      }
    }
  }
  // Main is the one window whose write_text is granted, so this text shows that its call went
  // through the gate to the clipboard.
  EXPECT_EQ(clipboard->read_text().value(), "note");
  // An application command needs no grant.
  EXPECT_TRUE(FakePage(app, "recording_overlay").invoke("get_build_identity").ok);
}

// open_url is granted to main, so what decides here is the address. The https address with a line
// break inside is refused despite its good beginning, so a matching scheme alone is not enough.
TEST_F(CapabilityGate, OpenerTakesOnlyHttpsAndMailtoAddresses) {
  FakePage page(app, "main");
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://help.quillharbor.example/faq", true},
      {"mailto:support@quillharbor.example", true},
      {"http://help.quillharbor.example/", false},
      {"tel:+15551234567", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https://host.example/\nsecond", false},
  };
  for (const auto& [url, allowed] : cases) {
    auto answer = page.invoke("plugin:opener|open_url", {{"url", url}});
    EXPECT_EQ(answer.ok, allowed) << url;
    if (!allowed) {
      EXPECT_EQ(answer.error(), "Not allowed to open url " + url);
    }
  }
  // The opener is new for this test, so the list holds just the two allowed addresses, in table
  // order: no refused one reached it.
  EXPECT_EQ(opener->opened(),
            (std::vector<std::string>{"https://help.quillharbor.example/faq", "mailto:support@quillharbor.example"}));
}

TEST_F(CapabilityGate, HttpReachesOnlyTheWebApplication) {
  const auto hosts = qh::app_context::build_host_settings();
  FakePage page(app, "main");
  for (const std::string& url : std::vector<std::string>{
           "https://elsewhere.example/api/version-requirements", "http://" + hosts.web_app_origin.substr(8) + "/api/x",
           hosts.web_app_origin + ".evil.example/api/x", hosts.web_app_origin + "@evil.example/"}) {
    auto answer = page.invoke("plugin:http|fetch", {{"method", "GET"}, {"url", url}});
    EXPECT_EQ(answer.error(), "url not allowed on the configured scope: " + url);
  }
  // The address is within the scope here, so the refusal comes from this window's missing grant
  // and carries the ACL text.
  EXPECT_EQ(
      FakePage(app, "recording_overlay").invoke("plugin:http|fetch", {{"url", hosts.web_app_origin + "/"}}).error(),
      acl("plugin:http|fetch"));

  // The allowed addresses are put to decide and scope_allows directly, so the test sends no
  // request to the web application.
  const auto list = qh::app_context::capability_list(hosts);
  auto admission = caps::decide(list, "plugin:http|fetch", "main");
  ASSERT_TRUE(admission.has_value());
  EXPECT_TRUE(caps::scope_allows(*admission, "url", hosts.web_app_origin + "/api/version-requirements"));
  EXPECT_TRUE(caps::scope_allows(*admission, "url", hosts.web_app_origin + "/api/chat/generate?mode=NORMAL"));
}

TEST_F(CapabilityGate, StoreReadsTheSettingsRecordButNoPathOutsideTheDataDirectory) {
  auto store = stores->open("settings_store.json");
  ASSERT_TRUE(store.has_value());
  (*store)->set("settings", json{{"debug_mode", true}});
  FakePage overlay(app, "recording_overlay");
  auto got = overlay.invoke("plugin:store|get", {{"rid", "settings_store.json"}, {"key", "settings"}});
  ASSERT_TRUE(got.ok) << got.value.dump();
  // The answer is a pair of value and found flag: a missing key gives [null, false], not an error.
  EXPECT_EQ(got.value, json::array({json{{"debug_mode", true}}, true}));
  EXPECT_EQ(overlay.invoke("plugin:store|get", {{"rid", "settings_store.json"}, {"key", "nothing"}}).value,
            json::array({nullptr, false}));
  for (const std::string path : {"../settings_store.json", "/etc/passwd", ".."}) {
    EXPECT_EQ(overlay.invoke("plugin:store|load", {{"path", path}}).error(), "forbidden path: " + path);
  }
}

// The first call is the granted case; the next two change one thing each, whether the page is
// local or the window's label, and lose the grant. The last shows that decide has no grant for
// get_settings: the list covers the shell's facilities, not application commands.
TEST(CapabilityDecision, RemotePagesAndUnlistedWindowsGetNothing) {
  const auto list = qh::app_context::capability_list(qh::app_context::build_host_settings());
  EXPECT_TRUE(caps::decide(list, "plugin:store|get", "main").has_value());
  EXPECT_EQ(caps::decide(list, "plugin:store|get", "main", /*local_page=*/false).error(), acl("plugin:store|get"));
  EXPECT_EQ(caps::decide(list, "plugin:store|get", "settings_popup").error(), acl("plugin:store|get"));
  EXPECT_EQ(caps::decide(list, "get_settings", "main").error(), acl("get_settings"));
}

// The page scripts' own table of what each window calls (checked against the scripts by Vitest).
TEST(CapabilityDecision, GrantsPerWindowAreWhatThePagesCall) {
  std::ifstream file(QH_SOURCE_DIR "/ui/src/lib/capabilities.json");
  ASSERT_TRUE(file.good());
  const json pages = json::parse(file);
  const auto list = qh::app_context::capability_list(qh::app_context::build_host_settings());
  for (const auto& window : kWindows) {
    // Comparing whole sets catches both a grant that no page uses and a call that has no grant. A
    // window missing from the table makes at throw, which also fails the test.
    std::set<std::string> granted;
    for (const auto& [key, grants] : list.allowed) {
      if (caps::decide(list, key, window).has_value()) granted.insert(key);
    }
    EXPECT_EQ(granted, pages.at(window).get<std::set<std::string>>()) << window;
  }
}

TEST(CapabilityDecision, GlobPatterns) {
  struct Case {
    const char* pattern;
    const char* text;
    // Whether a single * may match a slash; ** matches one even when this is false, as the two
    // /res/ rows show.
    bool crosses;
    bool match;
  };
  // The second row fails because the slash after a.example must match and the text has a dot
  // there. The main2 row shows that the whole text has to match, not just its beginning.
  for (const auto& c : std::vector<Case>{{"https://a.example/*", "https://a.example/x/y?z", true, true},
                                         {"https://a.example/*", "https://a.example.b/x", true, false},
                                         {"mailto:*", "mailto:x@y.example", true, true},
                                         {"/res/*", "/res/a/b", false, false},
                                         {"/res/**", "/res/a/b", false, true},
                                         {"main", "main", true, true},
                                         {"main", "main2", true, false},
                                         {"recording_*", "recording_overlay", true, true}}) {
    EXPECT_EQ(caps::glob_match(c.pattern, c.text, c.crosses), c.match) << c.pattern << " " << c.text;
  }
}

}  // namespace
