/*
 * Answers page requests from a table of Brotli-compressed files. serve resolves the request to an
 * entry, decompresses it and sets the content type; for an HTML page it also inserts the shell's
 * styles and scripts and builds the matching policy. The nonces written into the markup must be
 * the ones put into the policy, so both are produced in a single call. The table holds views into
 * its entries, which must outlive it.
 */
#include "embedded_assets.hpp"

#include <brotli/decode.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "core/log.hpp"

namespace qh::embedded_assets {

namespace {
constexpr std::string_view kLogTarget = "embedded_assets";
}  // namespace

EmbeddedAssetTable::EmbeddedAssetTable(std::span<const Entry> entries, PolicyHashes hashes)
    : entries_(entries), hashes_(std::move(hashes)) {}

const EmbeddedAssetTable& EmbeddedAssetTable::builtin() {
  // Built at the first call and kept until the program ends; C++ makes this initialisation safe
  // between threads. The entries are viewed, not copied.
  static const EmbeddedAssetTable table(generated::entries(),
                                        PolicyHashes{generated::script_hashes(), generated::page_hashes()});
  return table;
}

const Entry* EmbeddedAssetTable::get(std::string_view path) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const Entry& e, std::string_view p) { return e.path < p; });
  // The binary search gives the first path not less than the one asked for, which may be a
  // different file or the end, so equality is checked.
  if (it == entries_.end() || it->path != path) return nullptr;
  return &*it;
}

const Entry* EmbeddedAssetTable::resolve(std::string_view request_path) const {
  std::string_view path = request_path;
  // The trailing slash goes first, so "/" becomes empty here and stands for the main page. One
  // slash is removed at each end, no more.
  if (path.ends_with('/')) path.remove_suffix(1);
  if (path.starts_with('/')) path.remove_prefix(1);
  const std::string base = path.empty() ? std::string("index.html") : std::string(path);

  if (const Entry* e = get("/" + base)) return e;
  // For "/settings/" the lookups are "/settings", "/settings.html", "/settings/index.html" and at
  // last "/index.html". The final one lets a route known only to the page's own scripts open the
  // main page.
  const std::array<std::string, 3> fallbacks = {base + ".html", base + "/index.html", std::string("index.html")};
  std::string missed = base;
  for (const auto& candidate : fallbacks) {
    QH_DEBUG(kLogTarget, "Asset {} not found; trying {}", missed, candidate);
    if (const Entry* e = get("/" + candidate)) return e;
    missed = candidate;
  }
  return nullptr;
}

std::optional<std::string> EmbeddedAssetTable::decompress(const Entry& entry) {
  std::string out(entry.size, '\0');
  std::size_t decoded = entry.size;
  auto rc =
      BrotliDecoderDecompress(entry.bytes.size(), entry.bytes.data(), &decoded, reinterpret_cast<uint8_t*>(out.data()));
  // The buffer has exactly the recorded size. A longer stream fails to decode and a shorter one is
  // caught by the comparison, so a partial file is not returned.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.size) return std::nullopt;
  return out;
}

std::string_view content_type(std::string_view path) {
  static const std::array<std::pair<std::string_view, std::string_view>, 15> types = {{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".wasm", "application/wasm"},
  }};
  // The comparison is case-sensitive. ".js" does not catch "a.mjs", because the dot must match
  // too.
  for (const auto& [ext, type] : types) {
    if (path.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

std::string new_nonce() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no secure random source");
  unsigned char b64[32];
  // Base64 turns 16 bytes into 24 characters, and EVP_EncodeBlock adds a terminating zero, so 25
  // of the 32 bytes are used. The returned length leaves the zero out.
  int n = EVP_EncodeBlock(b64, raw, sizeof raw);
  return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

namespace {

// Appends `sources` to the directive `name` of a policy text ("a x; b y"); the directive keeps its place.
std::string add_sources(std::string policy, std::string_view name, const std::vector<std::string>& sources) {
  if (sources.empty()) return policy;
  std::size_t pos = 0;
  while (pos < policy.size()) {
    std::size_t end = policy.find("; ", pos);
    if (end == std::string::npos) end = policy.size();
    std::string_view directive(policy.data() + pos, end - pos);
    // The name must be the whole directive or be followed by a space, so "script-src" does not
    // match "script-src-elem". For "script-src 'self'; img-src *" the sources go in right after
    // 'self'. A policy without the directive comes back unchanged.
    if (directive == name || directive.starts_with(std::string(name) + " ")) {
      std::string extra;
      for (const auto& s : sources) extra += " " + s;
      policy.insert(end, extra);
      return policy;
    }
    pos = end + 2;
  }
  return policy;
}

}  // namespace

std::string page_policy(std::string_view base_policy, const PolicyHashes& hashes, std::string_view page_path,
                        std::span<const std::string> script_nonces, std::span<const std::string> style_nonces) {
  std::vector<std::string> scripts(hashes.global.begin(), hashes.global.end());
  // Hashes of inline scripts are added for this page alone, so they do not permit the same script
  // on another page.
  if (auto it = hashes.per_page.find(page_path); it != hashes.per_page.end()) {
    scripts.insert(scripts.end(), it->second.begin(), it->second.end());
  }
  for (const auto& n : script_nonces) scripts.push_back("'nonce-" + n + "'");
  std::vector<std::string> styles;
  for (const auto& n : style_nonces) styles.push_back("'nonce-" + n + "'");
  return add_sources(add_sources(std::string(base_policy), "script-src", scripts), "style-src", styles);
}

namespace {

std::string inject_into_head(const std::string& html, const std::string& markup) {
  auto lower = html;
  // Lets "<HEAD>" be found as well. Lowering works byte by byte and keeps the length, so positions
  // found in the copy hold for the original.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::size_t head = lower.find("<head");
  if (head != std::string::npos) {
    std::size_t close = html.find('>', head);
    if (close != std::string::npos) return html.substr(0, close + 1) + markup + html.substr(close + 1);
  }
  // Without a complete head tag the markup goes in front of the whole page, so it still comes
  // before the page's own scripts.
  return markup + html;
}

}  // namespace

Response serve(const EmbeddedAssetTable& table, std::string_view request_path, std::string_view base_policy,
               const ShellScripts& shell) {
  Response response;
  const Entry* entry = table.resolve(request_path);
  std::optional<std::string> body;
  if (entry) body = EmbeddedAssetTable::decompress(*entry);
  // An unknown file and a damaged one get the same answer, with no served path and no policy.
  if (!entry || !body) {
    response.status = 404;
    response.content_type = "text/plain";
    response.body = "Not found";
    return response;
  }
  response.served_path = std::string(entry->path);
  // Taken from the entry, not from the request: "/settings" answered by "/settings.html" has no
  // extension of its own but must be sent as HTML.
  response.content_type = std::string(content_type(entry->path));
  if (!entry->path.ends_with(".html")) {
    response.body = std::move(*body);
    return response;
  }
  std::vector<std::string> script_nonces, style_nonces;
  std::string markup;
  for (const auto& style : shell.styles) {
    style_nonces.push_back(new_nonce());
    markup += "<style nonce=\"" + style_nonces.back() + "\">" + style + "</style>";
  }
  for (const auto& script : shell.scripts) {
    script_nonces.push_back(new_nonce());
    markup += "<script nonce=\"" + script_nonces.back() + "\">" + script + "</script>";
  }
  response.body = markup.empty() ? std::move(*body) : inject_into_head(*body, markup);
  // The page's hashes are looked up by the entry's path, since the request may have reached it
  // through a fallback.
  response.content_security_policy = page_policy(base_policy, table.hashes(), entry->path, script_nonces, style_nonces);
  return response;
}

}  // namespace qh::embedded_assets
