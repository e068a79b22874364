#pragma once
// The web UI compiled into the executable: every file of the UI build, Brotli-compressed, keyed by
// its path ("/index.html", "/assets/main-<hash>.js"), with the policy hash sources of its scripts.
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qh::embedded_assets {

struct Entry {
  std::string_view path;                 // begins with "/"
  std::span<const unsigned char> bytes;  // Brotli stream
  std::size_t size;                      // uncompressed size
};

// Hash sources for the content security policy ("'sha256-...'").
struct PolicyHashes {
  std::vector<std::string_view> global;                                // one per script file of the table
  std::map<std::string_view, std::vector<std::string_view>> per_page;  // inline scripts of each page
};

class EmbeddedAssetTable {
 public:
  // `entries` must be sorted by path (the generator writes them so).
  EmbeddedAssetTable(std::span<const Entry> entries, PolicyHashes hashes);

  // The table compiled into this executable.
  static const EmbeddedAssetTable& builtin();

  const Entry* get(std::string_view path) const;  // exact path, with its leading "/"
  std::span<const Entry> entries() const { return entries_; }
  const PolicyHashes& hashes() const { return hashes_; }

  // Finds the file a page request names: trailing "/" dropped, the path itself, then with
  // ".html", then with "/index.html", then the main page. Null only without a main page.
  const Entry* resolve(std::string_view request_path) const;

  // The uncompressed bytes of an entry; nothing if its stored stream is damaged.
  static std::optional<std::string> decompress(const Entry& entry);

 private:
  std::span<const Entry> entries_;
  PolicyHashes hashes_;
};

std::string_view content_type(std::string_view path);

// What the shell adds to a page it serves: its own scripts (the command bridge), each placed at the
// start of <head> under a fresh nonce.
struct ShellScripts {
  std::vector<std::string> scripts;
  std::vector<std::string> styles;
};

struct Response {
  int status = 200;  // 200 or 404
  std::string content_type;
  std::string body;
  std::optional<std::string> content_security_policy;  // only for .html responses
  std::string served_path;                             // the table path that answered
};

// Answers one page request from `table`: resolves the path, decompresses the file and, for a page,
// attaches `base_policy` with the hash sources and fresh nonces of the shell's own scripts.
Response serve(const EmbeddedAssetTable& table, std::string_view request_path, std::string_view base_policy,
               const ShellScripts& shell = {});

// The policy of one served page: "script-src" gains the global hashes, the page's own hashes and
// one nonce source per shell script; "style-src" gains one nonce source per shell style.
std::string page_policy(std::string_view base_policy, const PolicyHashes& hashes, std::string_view page_path,
                        std::span<const std::string> script_nonces, std::span<const std::string> style_nonces);

// A fresh nonce: 16 random bytes in base64.
std::string new_nonce();

namespace generated {
const std::vector<Entry>& entries();
const std::vector<std::string_view>& script_hashes();
const std::map<std::string_view, std::vector<std::string_view>>& page_hashes();
}  // namespace generated

}  // namespace qh::embedded_assets
