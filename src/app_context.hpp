#pragma once
// The application context the shell starts with: configuration, package information, default window
// icon and the embedded pages. Every value is fixed when the program is built.
#include <array>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "embedded_assets.hpp"
#include "platform/capabilities.hpp"
#include "platform/shell.hpp"

namespace qh::app_context {

// Hosts of the content security policy and of the update endpoints: settings of the build
// (CMake cache variables QH_HOST_*; see cmake/deps/70-shell.cmake).
struct HostSettings {
  std::string web_app_origin;         // "https://app.example"
  std::string identity_account_host;  // account API of the identity provider
  std::string identity_token_host;    // token service of the identity provider
  std::string cloud_database_host;
  std::string cloud_project_api_host;
  std::string cloud_general_api_host;
  std::string cloud_static_domain;  // any subdomain is allowed
  std::string cloud_api_domain;     // any subdomain is allowed
  std::string download_cdn_host;    // also serves the speech models
  std::string cdn_provider_domain;  // any subdomain is allowed
  std::string update_bucket_host;
};

// The settings this executable was built with.
HostSettings build_host_settings();

// The fourteen-directive policy text of the pages.
std::string content_security_policy(const HostSettings& hosts);

using AssetScope = platform::AssetScope;
using UpdaterConfig = platform::UpdaterConfig;

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<platform::WindowConfig> windows;
  std::string content_security_policy;
  std::vector<std::string> page_scripts;  // placed in every page after the bridge's script
  AssetScope asset_scope;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  std::string plugins_json;  // {"updater":{"endpoints":[...],"pubkey":"..."}}
  UpdaterConfig updater;
};

struct SemVer {
  unsigned major, minor, patch;
  bool operator==(const SemVer&) const = default;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

// The tray icon's side in pixels.
inline constexpr int kTrayIconSize = 256;

struct AppContext {
  AppConfig config;
  PackageInfo package;
  const std::array<std::uint8_t, 32 * 32 * 4>* default_window_icon = nullptr;            // RGBA
  const std::array<std::uint8_t, kTrayIconSize* kTrayIconSize* 4>* tray_icon = nullptr;  // RGBA
  const embedded_assets::EmbeddedAssetTable* assets = nullptr;
  std::shared_ptr<const platform::capabilities::CapabilityList> capabilities;
};

// The facility commands the pages may call. Each window is granted only what its page calls: the
// main page its window size, the settings store, clipboard writes, the opener, the web API over
// HTTP, the application version and the updater; the overlay pages only reading the settings
// store. The opener takes https and mailto addresses; HTTP reaches only the web application.
platform::capabilities::CapabilityList capability_list(const HostSettings& hosts);

// Builds the whole context (called once at start-up).
AppContext generate_app_context();

// Builds the context on a dedicated thread with an 8 MiB stack and waits for it.
Result<AppContext> generate_app_context_on_own_thread();

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

}  // namespace qh::app_context
