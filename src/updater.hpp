#pragma once
// The shell's updater facility: reads the release manifest "latest.json" from the configured
// endpoints (the first that yields a valid manifest wins), offers a newer version, and downloads
// its installer, which is accepted only with a valid minisign signature by the configured key.
// `install` then runs the verified installer where this build has one to run; where it has none
// (Linux, a program run from its build folder) the verified installer is kept in the application
// data directory, nothing is installed and the user is told so.
//
// The manifest: {"version": "1.2.3", "notes": "...", "pub_date": "...", "platforms":
// {"linux-x86_64": {"url": "https://...", "signature": "<base64 of the minisign signature file>"},
//  "windows-x86_64": {...}}}; the program reads only the entry of the system it was built for.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace qh::updater {

#ifdef _WIN32
inline constexpr const char* kTarget = "windows-x86_64";
#else
inline constexpr const char* kTarget = "linux-x86_64";
#endif

struct Options {
  std::vector<std::string> endpoints;
  // Base64 of the two-line minisign public-key file.
  std::string pubkey;
  std::string current_version;
  std::filesystem::path download_dir;
  http::ClientOptions client;
};

struct Update {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  std::string url;
  std::string signature;
};
ojson to_json(const Update& update);

// -1, 0 or 1 as `a` is older than, the same as or newer than `b` (semantic versions; a
// pre-release sorts before its release).
Result<int> compare_versions(std::string_view a, std::string_view b);

// Verifies a minisign signature (base64 of the signature file) over the file at `path` with the
// public key (base64 of the public-key file). Errors: "The signature was created with a different
// key than the one provided", "The signature verification failed", or a text naming the part
// that cannot be read.
Result<void> verify_signature(const std::filesystem::path& path, std::string_view signature_b64,
                              std::string_view pubkey_b64);

// The events of a download: {"event":"Started","data":{"contentLength":N}} (without the length when
// the answer announces none), {"event":"Progress","data":{"chunkLength":N}}, {"event":"Finished"}.
using ProgressSink = std::function<void(const ojson& event)>;

// What became of a verified installer: installed (the program may restart into the new version),
// or not, with the sentence that tells the user why and what to do.
struct Installation {
  bool installed = false;
  std::string message;
};

// Installs the verified installer of `update` kept at `installer`. An installed Windows program
// (its folder holds the installer's uninstaller) starts the installer silently for its own folder;
// the installer waits for this process to end, replaces the program and starts it again, so the
// answer is `installed` and the program must then end (not restart itself): see
// Updater::installer_started. Elsewhere (Linux, a program run from its build folder) nothing is
// installed and the answer says where the verified installer is.
Installation install(const Update& update, const std::filesystem::path& installer);

class Updater {
 public:
  explicit Updater(Options options) : options_(std::move(options)) {}
  const Options& options() const { return options_; }

  // The newer version offered by the manifest, or none; "Could not fetch a valid release JSON
  // from the remote" when no endpoint yields a valid manifest.
  Result<std::optional<Update>> check() const;
  // Downloads the installer of `update`, reports progress, and verifies its signature. Answers
  // the verified file; a file whose signature fails is removed. One download at a time.
  Result<std::filesystem::path> download(const Update& update, const ProgressSink& progress);

  // Once an installer that replaces the program has been started, the program ends for it: a
  // restart asked for afterwards ends the program instead, and the installer starts the new one.
  void note_installer_started() { installer_started_ = true; }
  bool installer_started() const { return installer_started_; }

 private:
  Result<std::optional<Update>> read_manifest(const std::string& text) const;
  Options options_;
  std::mutex download_mutex_;
  std::atomic<bool> installer_started_{false};
};

}  // namespace qh::updater
