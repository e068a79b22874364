/*
 * Assembles the fixed data the shell starts with: window and bundle settings, the pages' security
 * policy, the commands they may call, the updater's configuration and the icons. One
 * `HostSettings` value feeds the policy, the capability list and the update endpoints, so a
 * changed host reaches all its uses together. The icons are computed rather than loaded and live
 * in static storage, since the context holds only pointers to them. The outer entry point runs the
 * assembly on a thread with a larger stack and blocks until it has the result.
 */
#include "app_context.hpp"

#include <pthread.h>

#include <cstring>
#include <memory>

#include "core/json.hpp"
#include "core/local_stand_in.hpp"
#include "core/thread.hpp"
#include "build_config.hpp"
#include "platform/page_bridge.hpp"
#include "session_config.hpp"  // the web application's origin: one build setting for every use

#ifndef QH_HOST_IDENTITY_ACCOUNT
// The guard tests this first name alone, so a build that defines it must define all ten; a missing
// one would fail to compile in `build_host_settings`. The values are bare names, as the scheme is
// added where they are used.
#define QH_HOST_IDENTITY_ACCOUNT "identitytoolkit.googleapis.com"
#define QH_HOST_IDENTITY_TOKEN "securetoken.googleapis.com"
#define QH_HOST_CLOUD_DATABASE "firestore.googleapis.com"
#define QH_HOST_CLOUD_PROJECT_API "firebase.googleapis.com"
#define QH_HOST_CLOUD_GENERAL_API "www.googleapis.com"
#define QH_HOST_CLOUD_STATIC_DOMAIN "gstatic.com"
#define QH_HOST_CLOUD_API_DOMAIN "googleapis.com"
#define QH_HOST_DOWNLOAD_CDN "downloads.quillharbor.example"
#define QH_HOST_CDN_PROVIDER_DOMAIN "cdn.example"
#define QH_HOST_UPDATE_BUCKET "updates.quillharbor.example"
#endif
// The application identifier has one definition: the build's QH_APP_IDENTIFIER.
#ifndef QH_APP_IDENTIFIER
#error "QH_APP_IDENTIFIER is set by the build (cmake/QhProductSettings.cmake)"
#endif
#ifndef QH_APP_PUBLISHER
#define QH_APP_PUBLISHER "Quillharbor"
#endif
#ifndef QH_UPDATER_PUBKEY
#define QH_UPDATER_PUBKEY                                                                                              \
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOTEwNDc5NTE2QjAyRTlGMgpSV1R5NlFKclVYa0VrZE9EUlcrNmxZNHVxUUlRei" \
  "tBVzlGOVY3MWY3VVRXSEJqTlp2VG9PZGdBNQo="
#endif

namespace qh::app_context {

HostSettings build_host_settings() {
  return HostSettings{
      .web_app_origin = build_config::WEB_APP_ORIGIN,
      .identity_account_host = QH_HOST_IDENTITY_ACCOUNT,
      .identity_token_host = QH_HOST_IDENTITY_TOKEN,
      .cloud_database_host = QH_HOST_CLOUD_DATABASE,
      .cloud_project_api_host = QH_HOST_CLOUD_PROJECT_API,
      .cloud_general_api_host = QH_HOST_CLOUD_GENERAL_API,
      .cloud_static_domain = QH_HOST_CLOUD_STATIC_DOMAIN,
      .cloud_api_domain = QH_HOST_CLOUD_API_DOMAIN,
      .download_cdn_host = QH_HOST_DOWNLOAD_CDN,
      .cdn_provider_domain = QH_HOST_CDN_PROVIDER_DOMAIN,
      .update_bucket_host = QH_HOST_UPDATE_BUCKET,
  };
}

// Builds the text from a table in which each directive is followed by its sources. `default-src
// 'none'` blocks any fetch kind without an entry of its own, so a page that needs a new kind of
// resource needs a new entry. `base-uri` and `form-action` don't fall back to `default-src` and
// have to be listed themselves.
std::string content_security_policy(const HostSettings& h) {
  auto host = [](const std::string& name) { return "https://" + name; };
  auto any_sub = [](const std::string& domain) { return "https://*." + domain; };
  const std::vector<std::pair<std::string, std::vector<std::string>>> directives = {
      {"default-src", {"'none'"}},
      {"connect-src",
       {"'self'", h.web_app_origin, host(h.identity_account_host), host(h.identity_token_host),
        host(h.cloud_database_host), host(h.cloud_project_api_host), host(h.cloud_general_api_host)}},
      {"img-src",
       {"'self'", "asset:", "data:", "blob:", any_sub(h.cloud_static_domain), any_sub(h.cloud_api_domain),
        host(h.download_cdn_host), any_sub(h.cdn_provider_domain)}},
      {"media-src", {"'self'", "blob:", "asset:", "data:"}},
      {"font-src", {"'self'", "asset:", "data:", any_sub(h.cloud_static_domain)}},
      {"style-src", {"'self'"}},
      {"style-src-elem", {"'self'"}},
      {"style-src-attr", {"'unsafe-inline'"}},
      {"script-src", {"'self'"}},
      {"worker-src", {"'self'"}},
      {"frame-src", {"'none'"}},
      {"object-src", {"'none'"}},
      {"base-uri", {"'none'"}},
      {"form-action", {"'none'"}},
  };
  std::string text;
  for (const auto& [name, sources] : directives) {
    // The separator goes in front of each directive but the first, giving "default-src 'none';
    // connect-src 'self' ..." with nothing trailing.
    if (!text.empty()) text += "; ";
    text += name;
    for (const auto& s : sources) text += " " + s;
  }
  return text;
}

namespace {

constexpr const char* kProductName = "Quillharbor Desktop App";

// The default window icon: a 32 x 32 RGBA mark (rounded square in the product blue).
// The application's mark: a rounded square with a light dot, drawn at `N` pixels a side (RGBA).
template <int N>
std::array<std::uint8_t, N * N * 4> draw_icon() {
  // Zero-filled, so a pixel the loop skips stays fully transparent.
  std::array<std::uint8_t, N * N * 4> px{};
  // The shape is laid out on a 32-unit grid and scaled.
  const double unit = N / 32.0;
  for (int y = 0; y < N; ++y) {
    for (int x = 0; x < N; ++x) {
      // Takes the pixel's centre to grid units. At N = 32 this gives `ux = x`; at N = 256 the unit
      // is 8, and x runs from -0.4375 to 31.4375.
      const double ux = (x + 0.5) / unit - 0.5, uy = (y + 0.5) / unit - 0.5;
      // Distances to the inner square from 3 to 28, zero within it. Points up to 3 units away
      // belong to the shape, which rounds the corners: at N = 32, pixel (0, 3) has distance 3 and
      // is drawn, while (0, 0) has 3 and 3, 18 > 9, and stays clear.
      const double dx = std::max({3 - ux, ux - 28, 0.0}), dy = std::max({3 - uy, uy - 28, 0.0});
      const bool inside = dx * dx + dy * dy <= 9;
      // A circle of radius 6 around (16, 13), a little above the middle of the square.
      const bool dot = (ux - 16) * (ux - 16) + (uy - 13) * (uy - 13) <= 36;
      // Rows follow one another with four bytes a pixel: at N = 32, x = 2 and y = 1 start at byte
      // 136.
      std::uint8_t* p = &px[static_cast<std::size_t>((y * N + x) * 4)];
      if (!inside) continue;
      p[0] = dot ? 0xf2 : 0x3b;
      p[1] = dot ? 0xf2 : 0x82;
      p[2] = dot ? 0xf2 : 0xf6;
      p[3] = 0xff;
    }
  }
  return px;
}

// Drawn on the first call and kept until the program exits, so the pointer stored in the context
// stays valid after the building thread has ended.
const std::array<std::uint8_t, 32 * 32 * 4>& default_icon() {
  static const auto icon = draw_icon<32>();
  return icon;
}

const std::array<std::uint8_t, kTrayIconSize * kTrayIconSize * 4>& tray_icon() {
  static const auto icon = draw_icon<kTrayIconSize>();
  return icon;
}

}  // namespace

// Commands are refused or allowed by window label, so the labels here must match those the windows
// are created with. A command gets one `Grant` per call that names it, with a scope number where
// its addresses are limited.
platform::capabilities::CapabilityList capability_list(const HostSettings& hosts) {
  using platform::capabilities::Grant;
  using platform::capabilities::Scope;
  platform::capabilities::CapabilityList list;
  const std::vector<std::string> main_window = {"main"};
  const std::vector<std::string> every_window = {"main", "recording_controls", "recording_overlay"};
  auto grant = [&](const std::vector<std::string>& windows, std::initializer_list<const char*> keys) {
    // Appends rather than replaces, so naming a command again for other windows adds to its
    // grants. No scope number is attached here.
    for (const char* key : keys) list.allowed[key].push_back(Grant{windows, std::nullopt});
  };
  grant(main_window, {"plugin:app|version", "plugin:clipboard-manager|write_text", "plugin:opener|open_url",
                      "plugin:updater|check", "plugin:updater|download_and_install", "plugin:window|current_monitor",
                      "plugin:window|set_size", "plugin:window|inner_size", "plugin:window|scale_factor",
                      "plugin:window|is_maximized", "plugin:window|is_minimized"});
  grant(every_window, {"plugin:store|load", "plugin:store|get"});
  // The web application's API, and nothing else, over the HTTP facility.
  const json web_app = {{"url", hosts.web_app_origin + "/*"}};
  int number = 1;
  for (const char* key :
       {"plugin:http|fetch", "plugin:http|fetch_cancel", "plugin:http|fetch_read_body", "plugin:http|fetch_send"}) {
    // The number ties a grant to its scope: `fetch` gets 1, `fetch_cancel` 2, `fetch_read_body` 3
    // and `fetch_send` 4. The scopes are separate entries with the same address pattern, so scope
    // and grant must be written with the same number before it advances.
    list.command_scopes[number] = Scope{{web_app}, {}};
    list.allowed[key].push_back(Grant{main_window, number});
    ++number;
  }
  list.facility_scopes["opener"] = Scope{{json{{"url", "https://*"}}, json{{"url", "mailto:*"}}}, {}};
  return list;
}

AppContext generate_app_context() {
  AppContext ctx;
  AppConfig& c = ctx.config;
  // 1. Identity.
  c.product_name = kProductName;
  c.version = std::string(build::version());
  c.identifier = QH_APP_IDENTIFIER;
  // 2. Windows: only "main"; the overlay windows are created at run time.
  platform::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Quillharbor";
  main.width = 1120;
  main.height = 780;
  main.min_width = 720;
  main.min_height = 560;
  main.background_color = "#242424";
  main.theme = platform::WindowTheme::Dark;
  main.file_drop = true;
  c.windows.push_back(main);
  // 3. Security.
  const HostSettings hosts = build_host_settings();
  c.content_security_policy = content_security_policy(hosts);
  if (local_stand_in::identity_address()) {
    const std::string identity_hosts[] = {hosts.identity_account_host, hosts.identity_token_host};
    c.page_scripts.push_back(platform::page_bridge::identity_stand_in_script(identity_hosts));
  }
  c.asset_scope = AssetScope{true, {"index.html", "src/overlay/**", "assets/**", "icons/**", "resources/**"}, {}};
  // 4. Build and bundle settings.
  c.dev_url = "http://127.0.0.1:1420";
  c.frontend_dist = "../dist";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  // 5. Facility configuration.
  c.updater.endpoints = {"https://" + hosts.update_bucket_host + "/desktop/latest.json",
                         "https://" + hosts.download_cdn_host + "/latest.json"};
  c.updater.pubkey = QH_UPDATER_PUBKEY;
  // Repeats the updater's settings as JSON text. It is a snapshot taken after `endpoints` and
  // `pubkey` are set, so a later change to `c.updater` would not show up in it.
  ojson updater = ojson::object();
  updater["endpoints"] = c.updater.endpoints;
  updater["pubkey"] = c.updater.pubkey;
  ojson plugins = ojson::object();
  plugins["updater"] = updater;
  c.plugins_json = plugins.dump();
  // 6. Package information.
  ctx.package = PackageInfo{kProductName, SemVer{0, 6, 1}, QH_APP_PUBLISHER, kProductName, "quillharbor"};
  // 7. Embedded pages with their policy hashes.
  ctx.assets = &embedded_assets::EmbeddedAssetTable::builtin();
  // 8. What the pages may call of the shell's facilities.
  ctx.capabilities = std::make_shared<const platform::capabilities::CapabilityList>(capability_list(hosts));
  // 9. The record.
  ctx.default_window_icon = &default_icon();
  ctx.tray_icon = &tray_icon();
  return ctx;
}

// Uses pthreads directly because `std::thread` offers no way to choose the stack size. The new
// thread writes into a `Job` owned by this function, which is why the function must not return
// before the join.
Result<AppContext> generate_app_context_on_own_thread() {
  struct Job {
    AppContext result;
  };
  auto job = std::make_unique<Job>();
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return std::unexpected("failed to spawn thread");
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        set_current_thread_name("quillharbor-ctx");
        static_cast<Job*>(arg)->result = generate_app_context();
        return nullptr;
      },
      job.get());
  // The attributes are needed only while the thread is created, so they are released before the
  // result is checked, on success and failure alike.
  pthread_attr_destroy(&attr);
  // `pthread_create` returns its error number instead of setting `errno`, so the text is made from
  // `rc`.
  if (rc != 0) return std::unexpected(std::string("failed to spawn thread: ") + std::strerror(rc));
  // The join makes the thread's writes visible here and ends its use of `job`; reading the result
  // any earlier would be a data race.
  pthread_join(thread, nullptr);
  return std::move(job->result);
}

}  // namespace qh::app_context
