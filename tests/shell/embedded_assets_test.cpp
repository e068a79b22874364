/*
 * Checks how stored UI files are found, decompressed and served, first with small tables built in
 * memory and then with the built-in one. FakeTable compresses made-up files with Brotli and hands
 * pointers to them to an EmbeddedAssetTable; site() shares one such table between the lookup,
 * policy and log tests. The tests of the built-in table walk kDist on disk and compare it with
 * EmbeddedAssetTable::builtin(), so that directory has to come from the same build as the table.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/log.hpp"
#include "embedded_assets.hpp"
#include "support/temp_dir.hpp"

namespace ea = qh::embedded_assets;
namespace fs = std::filesystem;

namespace {

std::string brotli(const std::string& text) {
  // size goes in as the room available and comes back as the compressed length, so the resize
  // below is needed to cut off the unused zero bytes.
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A small table of made-up files, stored like the generated one.
class FakeTable {
 public:
  explicit FakeTable(std::vector<std::pair<std::string, std::string>> files) {
    std::sort(files.begin(), files.end());
    for (auto& [path, text] : files) {
      paths_.push_back(path);
      stored_.push_back(brotli(text));
      sizes_.push_back(text.size());
    }
    // A second loop, because each entry points into stored_: adding to that vector can move its
    // strings, and a short string keeps its characters inside the object that moves.
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      entries_.push_back(ea::Entry{
          paths_[i], {reinterpret_cast<const unsigned char*>(stored_[i].data()), stored_[i].size()}, sizes_[i]});
    }
    table_ = std::make_unique<ea::EmbeddedAssetTable>(entries_, ea::PolicyHashes{{"'sha256-AAA='"}, {}});
  }
  const ea::EmbeddedAssetTable& table() const { return *table_; }

 private:
  std::vector<std::string> paths_, stored_;
  std::vector<std::size_t> sizes_;
  std::vector<ea::Entry> entries_;
  // Built last, from the finished entries_. The unique_ptr also makes FakeTable impossible to
  // copy, so no copy can point into another object's strings.
  std::unique_ptr<ea::EmbeddedAssetTable> table_;
};

const FakeTable& site() {
  static const FakeTable t({{"/index.html", "<html><head></head>main</html>"},
                            {"/src/overlay/index.html", "<html><head></head>overlay</html>"},
                            {"/assets/main-abc.js", "console.log(1)"},
                            {"/help.html", "<html><head></head>help</html>"}});
  return t;
}

using qh::test::read_file;

std::string sha256_source(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, d, sizeof d);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

const fs::path kDist = fs::path(QH_BINARY_DIR) / "ui-dist";

}  // namespace

// name ends up in the test's name through the lambda below, so it has to be unique and hold only
// letters, digits and underscores.
struct ResolveCase {
  std::string name;
  std::string request;
  std::string served;  // empty: nothing
};

class ResolvePath : public testing::TestWithParam<ResolveCase> {};

TEST_P(ResolvePath, FindsTheFileInOrder) {
  const auto* entry = site().table().resolve(GetParam().request);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->path, GetParam().served);
}

// The tries run in this order: the path itself, the path with .html, the path with /index.html,
// then the main page. So /help is found at the second try, /src/overlay at the third, and
// /assets/missing.js falls through all three to /index.html, just like a client route.
INSTANTIATE_TEST_SUITE_P(Table, ResolvePath,
                         testing::Values(ResolveCase{"root", "/", "/index.html"},
                                         ResolveCase{"empty", "", "/index.html"},
                                         ResolveCase{"main_page", "/index.html", "/index.html"},
                                         ResolveCase{"folder_with_slash", "/src/overlay/", "/src/overlay/index.html"},
                                         ResolveCase{"folder", "/src/overlay", "/src/overlay/index.html"},
                                         ResolveCase{"client_route", "/settings", "/index.html"},
                                         ResolveCase{"file_with_slash", "/assets/main-abc.js/", "/assets/main-abc.js"},
                                         ResolveCase{"page_without_suffix", "/help", "/help.html"},
                                         ResolveCase{"relative", "assets/main-abc.js", "/assets/main-abc.js"},
                                         ResolveCase{"missing_asset", "/assets/missing.js", "/index.html"}),
                         [](const auto& info) { return info.param.name; });

TEST(EmbeddedAssets, WithoutMainPageAnUnknownPathIsNotFound) {
  // With no /index.html even the last try misses, so resolve returns null and serve answers with a
  // 404.
  FakeTable t(std::vector<std::pair<std::string, std::string>>{{"/assets/a.js", "x"}});
  EXPECT_EQ(t.table().resolve("/nothing"), nullptr);
  auto r = ea::serve(t.table(), "/nothing", "script-src 'self'");
  EXPECT_EQ(r.status, 404);
}

TEST(EmbeddedAssets, PagesCarryThePolicyWithHashesAndNoncesScriptsCarryNone) {
  const std::string base = "default-src 'none'; style-src 'self'; script-src 'self'; object-src 'none'";
  auto page = ea::serve(site().table(), "/", base, ea::ShellScripts{{"window.x=1"}, {"p{}"}});
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html");
  ASSERT_TRUE(page.content_security_policy);
  std::smatch m;
  // m keeps iterators into csp, so the policy needs a named copy that lives as long as m.
  const std::string csp = *page.content_security_policy;
  // The whole policy has to match, so this also fixes the order of the directives and that
  // default-src and object-src gain nothing. Group 1 is the style nonce and group 2 the script
  // nonce; 24 base64 characters hold 16 to 18 bytes.
  ASSERT_TRUE(std::regex_match(csp, m,
                               std::regex("default-src 'none'; style-src 'self' 'nonce-([A-Za-z0-9+/=]{24})'; "
                                          "script-src 'self' 'sha256-AAA=' 'nonce-([A-Za-z0-9+/=]{24})'; "
                                          "object-src 'none'")))
      << csp;
  EXPECT_NE(page.body.find("<script nonce=\"" + m[2].str() + "\">window.x=1</script>"), std::string::npos);
  EXPECT_NE(page.body.find("<style nonce=\"" + m[1].str() + "\">p{}</style>"), std::string::npos);
  // The page has no script of its own, so the first match is the added one, and it has to come
  // before the page's content.
  EXPECT_LT(page.body.find("<script"), page.body.find("main"));

  auto again = ea::serve(site().table(), "/", base, ea::ShellScripts{{"window.x=1"}, {}});
  EXPECT_EQ(again.content_security_policy->find(m[2].str()), std::string::npos) << "nonces are per response";

  auto script = ea::serve(site().table(), "/assets/main-abc.js", base);
  EXPECT_EQ(script.content_type, "text/javascript");
  EXPECT_EQ(script.body, "console.log(1)");
  EXPECT_FALSE(script.content_security_policy);
}

TEST(EmbeddedAssets, BuiltinTableHoldsEveryFileOfTheUiBuild) {
  const auto& table = ea::EmbeddedAssetTable::builtin();
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(kDist)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // Table paths begin with a slash and use forward slashes: src/overlay/index.html under kDist
    // is looked up as /src/overlay/index.html.
    const std::string path = std::string(1, '/').append(fs::relative(e.path(), kDist).generic_string());
    const auto* entry = table.get(path);
    ASSERT_NE(entry, nullptr) << path;
    EXPECT_EQ(ea::EmbeddedAssetTable::decompress(*entry), read_file(e.path())) << path;
  }
  // The loop finds missing or changed files; only the count shows an entry that has no file on
  // disk.
  EXPECT_EQ(table.entries().size(), files);
  EXPECT_NE(table.get("/index.html"), nullptr);
  EXPECT_NE(table.get("/src/overlay/index.html"), nullptr);
}

TEST(EmbeddedAssets, LogoPngIsServedByteForByte) {
  const auto& table = ea::EmbeddedAssetTable::builtin();
  const ea::Entry* logo = nullptr;
  for (const auto& e : table.entries()) {
    if (e.path.starts_with("/assets/quillharbor-mark-") && e.path.ends_with(".png")) logo = &e;
  }
  ASSERT_NE(logo, nullptr);
  // The leading slash is cut off because joining kDist with an absolute path would drop kDist.
  const std::string original = read_file(kDist / std::string(logo->path.substr(1)));
  ASSERT_EQ(original.substr(1, 3), "PNG");
  // Already compressed: kept in uncompressed meta-blocks, so the stored form is the larger one.
  EXPECT_GT(logo->bytes.size(), original.size());
  auto served = ea::serve(table, logo->path, "script-src 'self'");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.content_type, "image/png");
  EXPECT_EQ(served.body, original);
  EXPECT_FALSE(served.content_security_policy);
}

TEST(EmbeddedAssets, ScriptHashSourcesCoverEveryScriptOfTheBuild) {
  const auto& table = ea::EmbeddedAssetTable::builtin();
  std::vector<std::string> expected;
  for (const auto& e : fs::recursive_directory_iterator(kDist)) {
    if (e.is_regular_file() && e.path().extension() == ".js") expected.push_back(sha256_source(read_file(e.path())));
  }
  std::vector<std::string> actual(table.hashes().global.begin(), table.hashes().global.end());
  // The directory walk has no fixed order, so both lists are sorted; comparing them whole also
  // catches extra and repeated hashes.
  std::sort(expected.begin(), expected.end());
  std::sort(actual.begin(), actual.end());
  EXPECT_FALSE(actual.empty());
  EXPECT_EQ(actual, expected);
  // The 8 characters of 'sha256- plus 44 of base64 plus the closing quote make 53.
  for (const auto& h : actual) EXPECT_EQ(h.size(), 53u) << h;
  ASSERT_EQ(table.hashes().per_page.size(), 2u);
  EXPECT_TRUE(table.hashes().per_page.at("/index.html").empty());
  EXPECT_TRUE(table.hashes().per_page.at("/src/overlay/index.html").empty());
}

TEST(EmbeddedAssets, EachMissBeforeTheMainPageIsLoggedAtDebugLevel) {
  qh::log::ScopedCapture capture;
  const auto* entry = site().table().resolve("/settings");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->path, "/index.html");
  std::vector<std::string> lines;
  for (const auto& r : capture.sink().records()) {
    if (r.level == qh::log::Level::debug) lines.push_back(r.message);
  }
  // The fourth try finds index.html, so three misses leave three lines, written without the
  // leading slash.
  EXPECT_EQ(lines, (std::vector<std::string>{"Asset settings not found; trying settings.html",
                                             "Asset settings.html not found; trying settings/index.html",
                                             "Asset settings/index.html not found; trying index.html"}));
}
