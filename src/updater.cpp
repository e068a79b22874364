/*
 * Finds, fetches and starts an update of the program. The check asks the endpoints in order for a
 * JSON manifest and yields an update only when its version is newer than the running one. The
 * download streams the installer into a partial file, which gets its final name once its minisign
 * signature fits the configured public key. Installing then starts that file or explains how to do
 * it by hand; it checks no signature itself and relies on being given a path the download
 * returned.
 */
#include "updater.hpp"

#include <sodium.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/private_dir.hpp"
#include "core/private_file.hpp"
#include "core/utf8_path.hpp"
#include "platform/own_process.hpp"
#include "platform/shell.hpp"

namespace qh::updater {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLogTarget = "updater";
constexpr const char* kNoManifest = "Could not fetch a valid release JSON from the remote";
constexpr const char* kWrongKey = "The signature was created with a different key than the one provided";
constexpr const char* kBadSignature = "The signature verification failed";
// 1 MiB, compared with the body after it has arrived; a larger answer is skipped like a failed
// one.
constexpr std::size_t kMaxManifestBytes = 1 << 20;
// The installer's uninstaller beside an installed program (cmake/windows/package/installer.nsi).
constexpr const char* kUninstaller = "Uninstall Quillharbor.exe";
#ifdef _WIN32
// A constant instead of an #ifdef inside install, so the installer branch is compiled on every
// platform.
constexpr bool kInstallerReplacesTheProgram = true;
#else
constexpr bool kInstallerReplacesTheProgram = false;
#endif

// `pre` holds the dot-separated parts after the first dash and is empty for a plain release. Build
// metadata is not kept, so it has no part in comparisons.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

// Accepts plain decimal digits that fill the whole text: "0" and "10" pass, while "", "01", "1a"
// and numbers beyond 64 bits fail. `out` has a meaning only when the answer is true.
bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Keeps empty parts, so "1..2" gives three and the callers can refuse the gap. The parts are views
// into `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  // The metadata is cut off before the dash is looked for, so the dash in "1.2.3+a-b" does not
  // start a pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  Version v;
  std::string_view core = text;
  // Only the first dash separates: "1.2.3-rc-1.2" has the parts "rc-1" and "2".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    for (auto part : split(text.substr(dash + 1), '.')) {
      if (part.empty()) return std::nullopt;
      v.pre.emplace_back(part);
    }
  }
  const auto numbers = split(core, '.');
  if (numbers.size() != 3 || !parse_number(numbers[0], v.major) || !parse_number(numbers[1], v.minor) ||
      !parse_number(numbers[2], v.patch)) {
    return std::nullopt;
  }
  return v;
}

// Numbers compare by value, so "2" comes before "10"; a number comes before a word, and words
// compare byte by byte. A part such as "01" is refused by parse_number and counts as a word.
int compare_identifiers(const std::string& a, const std::string& b) {
  std::uint64_t na = 0, nb = 0;
  const bool da = parse_number(a, na), db = parse_number(b, nb);
  if (da && db) return na < nb ? -1 : (na > nb ? 1 : 0);
  if (da != db) return da ? -1 : 1;
  return a < b ? -1 : (a > b ? 1 : 0);
}

Result<std::string> decode_base64(std::string_view text, const char* what) {
  // Decoded base64 is shorter than its text, so this size suffices. The null end pointer below
  // makes sodium fail unless the whole text was consumed.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \r\n",
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return Err(fmt::format("The {} is not valid base64", what));
  }
  out.resize(length);
  return out;
}

// The non-empty lines of a minisign file.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // Dropping empty lines means verify_signature's indexes count only lines with content, and CRLF
  // files read the same as LF ones.
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Hashes in 64 KiB pieces, so a large installer need not fit in memory. The digest has the full 64
// bytes, the form minisign signs for its prehashed signatures.
Result<std::string> blake2b_of_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err("The downloaded update cannot be read");
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read is usually short, so gcount gives the bytes to hash, not the buffer's size.
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                              static_cast<unsigned long long>(in.gcount()));
  }
  std::string digest(crypto_generichash_BYTES_MAX, '\0');
  crypto_generichash_final(&state, reinterpret_cast<unsigned char*>(digest.data()), digest.size());
  return digest;
}

// The lengths of signature and key are not passed to sodium, so callers must make sure they are 64
// and 32 bytes.
bool ed25519_ok(std::string_view signature, std::string_view message, std::string_view key) {
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     reinterpret_cast<const unsigned char*>(key.data())) == 0;
}

// The last path segment of the address, reduced to safe characters.
std::string file_name_of(const std::string& url, const std::string& version) {
  // For version 1.2.3, an address ending in "/My App.exe?x=1" gives
  // "quillharbor-1.2.3-My_App.exe". Without a slash, npos + 1 wraps to 0 and the whole text is
  // used.
  std::string name = url.substr(url.find_last_of('/') + 1);
  if (const auto q = name.find_first_of("?#"); q != std::string::npos) name.resize(q);
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') c = '_';
  }
  if (name.empty() || name.starts_with('.')) name = "update" + name;
  return "quillharbor-" + version + "-" + name;
}

}  // namespace

// Leaves out the installer address and the signature; a missing date or body is written as null.
ojson to_json(const Update& update) {
  ojson j = ojson::object();
  j["version"] = update.version;
  j["currentVersion"] = update.current_version;
  j["date"] = update.date ? ojson(*update.date) : ojson(nullptr);
  j["body"] = update.body ? ojson(*update.body) : ojson(nullptr);
  return j;
}

Result<int> compare_versions(std::string_view a, std::string_view b) {
  const auto va = parse_version(a);
  const auto vb = parse_version(b);
  // Names the first of the two texts that did not parse.
  if (!va || !vb) return Err(fmt::format("Invalid version: {}", va ? b : a));
  for (auto [x, y] : {std::pair{va->major, vb->major}, {va->minor, vb->minor}, {va->patch, vb->patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // With equal numbers, a release ranks above its pre-releases: 1.2.0-rc.1 comes before 1.2.0.
  if (va->pre.empty() || vb->pre.empty()) {
    if (va->pre.empty() == vb->pre.empty()) return 0;
    return va->pre.empty() ? 1 : -1;
  }
  for (std::size_t i = 0; i < std::min(va->pre.size(), vb->pre.size()); ++i) {
    if (int c = compare_identifiers(va->pre[i], vb->pre[i]); c != 0) return c;
  }
  // All shared parts are equal here, so the longer list is the newer one: rc.1 comes before
  // rc.1.1.
  if (va->pre.size() == vb->pre.size()) return 0;
  return va->pre.size() < vb->pre.size() ? -1 : 1;
}

Result<void> verify_signature(const fs::path& path, std::string_view signature_b64, std::string_view pubkey_b64) {
  if (sodium_init() < 0) return Err("The signature library cannot start");
  const auto key_lines = lines_of(QH_TRY(decode_base64(pubkey_b64, "public key")));
  if (key_lines.size() < 2) return Err("The public key is not a minisign public key");
  const auto key = QH_TRY(decode_base64(key_lines[1], "public key"));
  // 42 bytes are the 2-byte algorithm tag, an 8-byte key id and the 32-byte key. The substr calls
  // below rely on these lengths.
  if (key.size() != 42 || key.compare(0, 2, "Ed") != 0) return Err("The public key is not a minisign public key");

  const auto sig_lines = lines_of(QH_TRY(decode_base64(signature_b64, "signature")));
  if (sig_lines.size() < 4 || !sig_lines[2].starts_with("trusted comment: ")) {
    return Err("The signature is not a minisign signature");
  }
  const auto signature = QH_TRY(decode_base64(sig_lines[1], "signature"));
  const auto global = QH_TRY(decode_base64(sig_lines[3], "signature"));
  // 74 bytes are the tag, the key id and the 64-byte signature; the second signature comes without
  // tag and id.
  if (signature.size() != 74 || global.size() != 64) return Err("The signature is not a minisign signature");
  const std::string algorithm = signature.substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return Err("The signature is not a minisign signature");
  // Comparing the key ids first gives a wrong key its own message instead of a general
  // verification failure.
  if (signature.compare(2, 8, key, 2, 8) != 0) return Err(kWrongKey);

  const std::string_view public_key = std::string_view(key).substr(10, 32);
  const std::string_view sig = std::string_view(signature).substr(10, 64);
  std::string message;
  // "ED" signs the file's BLAKE2b digest, while "Ed" signs the file itself, which must then be
  // read into memory whole.
  if (algorithm == "ED") {
    message = QH_TRY(blake2b_of_file(path));
  } else {
    auto whole = read_file_nofollow(path);
    if (!whole) return Err("The downloaded update cannot be read");
    message = std::move(*whole);
  }
  if (!ed25519_ok(sig, message, public_key)) return Err(kBadSignature);
  const std::string trusted = sig_lines[2].substr(std::strlen("trusted comment: "));
  // The second signature covers the first one's 64 bytes followed by the comment text, so a
  // changed comment is refused even when the file fits.
  if (!ed25519_ok(global, std::string(sig) + trusted, public_key)) return Err(kBadSignature);
  return {};
}

Result<std::optional<Update>> Updater::read_manifest(const std::string& text) const {
  // With exceptions off, malformed text gives a discarded value, which is no object and so falls
  // into the error below.
  const json manifest = json::parse(text, nullptr, false);
  if (!manifest.is_object() || !manifest.contains("version") || !manifest["version"].is_string()) {
    return Err("the manifest has no version");
  }
  // Points into `manifest`, so it is valid only as long as that lives.
  const json* platform = nullptr;
  if (auto it = manifest.find("platforms"); it != manifest.end() && it->is_object()) {
    if (auto p = it->find(kTarget); p != it->end() && p->is_object()) platform = &*p;
  }
  if (!platform || !platform->contains("url") || !(*platform)["url"].is_string() || !platform->contains("signature") ||
      !(*platform)["signature"].is_string()) {
    return Err(fmt::format("the manifest has no entry for {}", kTarget));
  }
  Update update;
  update.version = manifest["version"].get<std::string>();
  update.current_version = options_.current_version;
  update.url = (*platform)["url"].get<std::string>();
  update.signature = (*platform)["signature"].get<std::string>();
  if (!update.url.starts_with("https://")) return Err("the installer address is not https");
  if (auto it = manifest.find("notes"); it != manifest.end() && it->is_string()) update.body = it->get<std::string>();
  if (auto it = manifest.find("pub_date"); it != manifest.end() && it->is_string())
    update.date = it->get<std::string>();
  const int newer = QH_TRY(compare_versions(update.version, options_.current_version));
  // An equal or older version is a valid result without an update, not an error.
  if (newer <= 0) return std::optional<Update>();
  return std::optional<Update>(std::move(update));
}

Result<std::optional<Update>> Updater::check() const {
  auto client = http::Client::create(options_.client);
  if (!client) return Err(client.error());
  for (const auto& endpoint : options_.endpoints) {
    auto answer = client->send(http::Request{"GET", endpoint, {}, {}});
    if (!answer || !answer->is_success() || answer->body.size() > kMaxManifestBytes) {
      QH_WARN(kLogTarget, "update endpoint {} did not answer with a manifest", endpoint);
      continue;
    }
    auto manifest = read_manifest(answer->body);
    // The first manifest that can be read decides, even if it offers nothing newer; later
    // endpoints are asked only after a failure.
    if (manifest) return manifest;
    QH_WARN(kLogTarget, "update endpoint {}: {}", endpoint, manifest.error());
  }
  return Err(kNoManifest);
}

Result<fs::path> Updater::download(const Update& update, const ProgressSink& progress) {
  // Does not wait: a second call during a download is refused at once. The lock is held until
  // return, so two calls on this object cannot share the partial file.
  std::unique_lock turn(download_mutex_, std::try_to_lock);
  if (!turn) return Err("An update is already being downloaded");
  std::error_code ec;
  fs::create_directories(options_.download_dir, ec);
  if (ec) return Err(ec.message());
  (void)make_owner_only(options_.download_dir, PathKind::Directory);
  const fs::path target = options_.download_dir / file_name_of(update.url, update.version);
  // The partial file lies beside the target, so the final rename stays within one directory.
  fs::path partial = target;
  partial += ".partial";
  // CreateNew refuses an existing file, so a leftover from an interrupted download has to go
  // first.
  fs::remove(partial, ec);

  auto client = http::Client::create(options_.client);
  if (!client) return Err(client.error());
  auto opened = open_file_nofollow(partial, OpenMode::CreateNew, 0600);
  if (!opened) return Err(std::strerror(opened.error().code));
  const int fd = *opened;
  long status = 0;
  std::optional<std::string> write_failure;
  http::StreamHandlers handlers;
  handlers.on_response = [&](long code, const http::Headers& headers) {
    status = code;
    // Returning false declines the body, so an error page is not written as an installer; `status`
    // keeps the code for the message below.
    if (code < 200 || code > 299) return false;
    ojson data = ojson::object();
    for (const auto& [name, value] : headers) {
      std::uint64_t length = 0;
      // Without a readable length, "Started" goes out with empty data, so the receiver must cope
      // with an unknown total.
      if (name == "content-length" &&
          std::from_chars(value.data(), value.data() + value.size(), length).ec == std::errc()) {
        data["contentLength"] = length;
      }
    }
    progress(ojson{{"event", "Started"}, {"data", data}});
    return true;
  };
  handlers.on_data = [&](std::string_view piece) {
    if (const int e = write_all(fd, piece); e != 0) {
      write_failure = std::strerror(e);
      return false;
    }
    // Reports the size of this piece, not a running sum; the receiver adds them up.
    progress(ojson{{"event", "Progress"}, {"data", {{"chunkLength", piece.size()}}}});
    return true;
  };
  http::Request request{"GET", update.url, {}, {}};
  auto sent = client->stream(request, handlers);
  // Closed before anything else touches the file, as Windows may refuse to remove or rename an
  // open one.
  close_file(fd);
  auto fail = [&](std::string text) -> Result<fs::path> {
    std::error_code ignored;
    fs::remove(partial, ignored);
    return Err(std::move(text));
  };
  // The specific causes come before `sent`, so the message names the disk error or the HTTP
  // status. A status of 0 means no response came, which leaves the error to `sent`.
  if (write_failure) return fail(*write_failure);
  if (status != 0 && (status < 200 || status > 299)) {
    return fail("Download request failed with status: " + http::status_text(status));
  }
  if (!sent) return fail(sent.error());
  // Marks the end of the transfer only. The signature may still be refused after it, so the
  // returned Result decides success.
  progress(ojson{{"event", "Finished"}});
  if (auto verified = verify_signature(partial, update.signature, options_.pubkey); !verified) {
    QH_WARN(kLogTarget, "refused the update {}: {}", update.version, verified.error());
    return fail(verified.error());
  }
  // The final name is given only after verification; a refused file is removed under its partial
  // name.
  fs::rename(partial, target, ec);
  if (ec) return fail(ec.message());
  QH_INFO(kLogTarget, "update {} downloaded and verified: {}", update.version, target.string());
  return target;
}

Installation install(const Update& update, const std::filesystem::path& installer) {
  // The installer replaces an installed copy of the program: on Windows its folder holds the
  // uninstaller the installer wrote. It runs silently for that folder once this process has ended
  // (it waits for this process) and then starts the program again.
  if (const auto exe = platform::current_executable_path(); exe && kInstallerReplacesTheProgram) {
    // With an error code, a failed lookup reads as "no uninstaller" and leads to the manual
    // instructions instead of an exception.
    std::error_code ec;
    const fs::path folder = exe->parent_path();
    if (fs::is_regular_file(folder / kUninstaller, ec)) {
      // /D comes last because NSIS takes everything after it as the folder, spaces included and
      // without quotes.
      const std::string arguments =
          fmt::format("/S /RUN /WAITPID={} /D={}", platform::current_process_id(), path_to_utf8(folder));
      if (auto started = platform::start_detached(installer, arguments); !started) {
        QH_WARN(kLogTarget, "could not start the installer of {}: {}", update.version, started.error());
        return {false, fmt::format("Quillharbor {} was downloaded and verified, but its installer could not be started "
                                   "({}). Install it from {}, then start Quillharbor again.",
                                   update.version, started.error(), path_to_utf8(installer))};
      }
      QH_INFO(kLogTarget, "the installer of {} runs once Quillharbor has ended", update.version);
      // True means the installer is waiting for this process, so the update goes on only once the
      // program ends.
      return {true, {}};
    }
  }
  // Reached on other platforms, when the program's own path is unknown, and for a copy without the
  // uninstaller beside it.
  return {false, fmt::format("Quillharbor {} was downloaded and verified, but this copy of Quillharbor cannot install "
                             "updates by itself. Install it from {}, then start Quillharbor again.",
                             update.version, installer.string())};
}

}  // namespace qh::updater
