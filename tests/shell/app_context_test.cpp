/*
 * Checks the application context that the build fixes: the content security policy, the main
 * window, the updater settings and the asset scope. The values are read from freshly generated
 * contexts, then followed into a headless shell, which must receive the same scope and updater
 * settings. The policy is tested with made-up hosts first, and the real context is then compared
 * with the same function applied to the build's own hosts. The last test runs single paths against
 * the generated scope and a narrowed copy of it.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <regex>

#include "app_context.hpp"
#include "platform/backend.hpp"
#include "platform/headless_shell.hpp"

namespace ac = qh::app_context;

TEST(AppContext, PolicyTextHasFourteenDirectivesBuiltFromTheHostSettings) {
  const ac::HostSettings hosts{
      .web_app_origin = "https://web.test",
      .identity_account_host = "account.idp.test",
      .identity_token_host = "token.idp.test",
      .cloud_database_host = "db.cloud.test",
      .cloud_project_api_host = "project.cloud.test",
      .cloud_general_api_host = "api.cloud.test",
      .cloud_static_domain = "static.test",
      .cloud_api_domain = "cloudapi.test",
      .download_cdn_host = "dl.cdn.test",
      .cdn_provider_domain = "cdnprovider.test",
      .update_bucket_host = "bucket.test",
  };
  // Hosts are written out as they are, while the three domains get a "*." wildcard. The update
  // bucket's host is set above but appears in no directive, so a page may not connect to it.
  EXPECT_EQ(ac::content_security_policy(hosts),
            "default-src 'none'; "
            "connect-src 'self' https://web.test https://account.idp.test https://token.idp.test "
            "https://db.cloud.test https://project.cloud.test https://api.cloud.test; "
            "img-src 'self' asset: data: blob: https://*.static.test https://*.cloudapi.test https://dl.cdn.test "
            "https://*.cdnprovider.test; "
            "media-src 'self' blob: asset: data:; "
            "font-src 'self' asset: data: https://*.static.test; "
            "style-src 'self'; style-src-elem 'self'; style-src-attr 'unsafe-inline'; script-src 'self'; "
            "worker-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'");
}

TEST(AppContext, MainWindowAndIdentityAreFixedByTheBuild) {
  const auto ctx = ac::generate_app_context();
  EXPECT_EQ(ctx.config.product_name, "Quillharbor Desktop App");
  EXPECT_EQ(ctx.config.version, "0.6.1");
  EXPECT_EQ(ctx.package.version, (ac::SemVer{0, 6, 1}));
  EXPECT_EQ(ctx.package.crate_name, "quillharbor");
  // Has to be an assertion that ends the test, since the window is taken by index right after.
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const auto& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Quillharbor");
  EXPECT_EQ(w.width, 1120);
  EXPECT_EQ(w.height, 780);
  EXPECT_EQ(w.min_width, 720);
  EXPECT_EQ(w.min_height, 560);
  EXPECT_FALSE(w.x.has_value());
  EXPECT_EQ(w.background_color, "#242424");
  EXPECT_TRUE(w.visible && w.focus && w.focusable && w.resizable && w.decorations);
  EXPECT_FALSE(w.transparent || w.always_on_top || w.skip_taskbar);
  EXPECT_EQ(w.theme, qh::platform::WindowTheme::Dark);
  EXPECT_TRUE(w.file_drop);
  EXPECT_EQ(ctx.config.content_security_policy, ac::content_security_policy(ac::build_host_settings()));
  EXPECT_EQ(ctx.config.asset_scope.allow,
            (std::vector<std::string>{"index.html", "src/overlay/**", "assets/**", "icons/**", "resources/**"}));
  EXPECT_TRUE(ctx.config.asset_scope.deny.empty());
  ASSERT_NE(ctx.default_window_icon, nullptr);
  EXPECT_EQ(ctx.default_window_icon->size(), 4096u);
  ASSERT_NE(ctx.tray_icon, nullptr);
  EXPECT_EQ(ctx.tray_icon->size(), 256u * 256u * 4u);
  ASSERT_NE(ctx.assets, nullptr);
}

TEST(AppContext, UpdaterHasTwoEndpointsAndAMinisignPublicKey) {
  const auto ctx = ac::generate_app_context();
  const auto& u = ctx.config.updater;
  ASSERT_EQ(u.endpoints.size(), 2u);
  EXPECT_TRUE(u.endpoints[0].starts_with("https://") && u.endpoints[0].ends_with("/desktop/latest.json"));
  EXPECT_TRUE(u.endpoints[1].starts_with("https://") && u.endpoints[1].ends_with("/latest.json"));
  // 152 base64 characters are 38 groups of four, which decode to 114 bytes at most, so the buffer
  // of 200 is large enough.
  ASSERT_EQ(u.pubkey.size(), 152u);
  unsigned char decoded[200];
  int n = EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(u.pubkey.data()), 152);
  // EVP_DecodeBlock gives -1 for malformed input, and a negative count must not reach the string
  // constructor as a length.
  ASSERT_GT(n, 0);
  std::string text(reinterpret_cast<char*>(decoded), n);
  // EVP_DecodeBlock counts padding as decoded zero bytes. The expected text has 113 bytes (56 for
  // the comment line, 57 for the key line, newlines included), so the count is 114 and one zero
  // byte has to go before the match.
  text.erase(text.find_last_not_of('\0') + 1);
  EXPECT_TRUE(
      std::regex_match(text, std::regex("untrusted comment: minisign public key [0-9A-F]{16}\nRW[A-Za-z0-9+/]{54}\n")))
      << text;
  // Compared as text, not as parsed JSON, so the order of the keys and the absence of spaces are
  // part of the check.
  EXPECT_EQ(ctx.config.plugins_json, R"({"updater":{"endpoints":[")" + u.endpoints[0] + R"(",")" + u.endpoints[1] +
                                         R"("],"pubkey":")" + u.pubkey + R"("}})");
}

TEST(AppContext, BuiltOnItsOwnThreadWithTheSameResult) {
  auto ctx = ac::generate_app_context_on_own_thread();
  ASSERT_TRUE(ctx.has_value()) << ctx.error();
  EXPECT_EQ(ctx->config.windows.at(0).label, "main");
  // Compares addresses: the context points to the built-in table itself, not to a copy.
  EXPECT_EQ(ctx->assets, &qh::embedded_assets::EmbeddedAssetTable::builtin());
}

TEST(AppContext, TheShellGetsTheAssetScopeAndTheUpdaterConfiguration) {
  // Static, so that the context outlives the shell started from it.
  static const auto ctx = ac::generate_app_context();
  qh::platform::ShellConfig config;
  config.identifier = "com.quillharbor.test";
  auto started = qh::platform::make_shell(qh::platform::Backend::Headless, config, ctx);
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->shell->config().asset_scope, ctx.config.asset_scope);
  EXPECT_EQ(started->shell->config().updater, ctx.config.updater);
}

TEST(AssetScope, AllowsOnlyPlainPathsThatItsPatternsName) {
  const auto scope = ac::generate_app_context().config.asset_scope;
  struct Case {
    const char* path;
    bool allowed;
  };
  for (const Case c :
       {Case{"index.html", true}, Case{"resources/rec_start.wav", true}, Case{"icons/a/b/c.png", true},
        Case{"src/overlay/index.html", true}, Case{"src/main.ts", false}, Case{"index.html/x", false},
        Case{"resources/../secret", false}, Case{"resources/./x", false}, Case{"resources//x", false},
        Case{"resources/", false}, Case{"", false}, Case{"/etc/passwd", false}, Case{"Resources/x", false}}) {
    EXPECT_EQ(qh::platform::asset_scope_allows(scope, c.path), c.allowed) << c.path;
  }
  auto narrowed = scope;
  narrowed.deny = {"resources/*.wav"};
  EXPECT_FALSE(qh::platform::asset_scope_allows(narrowed, "resources/rec_start.wav"));
  EXPECT_TRUE(qh::platform::asset_scope_allows(narrowed, "resources/models/x.wav"));  // "*" stays in one folder
  // A disabled scope allows nothing, not even a path that its allow list names.
  narrowed.enabled = false;
  EXPECT_FALSE(qh::platform::asset_scope_allows(narrowed, "index.html"));
}
