// The updater against manifest and installer doubles: endpoint fallback, version comparison, and
// the signature check over the download before anything is offered.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>

#include "file_store_double.hpp"
#include "ports/current_user.hpp"
#include "ports/settings_services.hpp"
#include "support/fake_page.hpp"
#include "support/temp_dir.hpp"
#include "test_pki.hpp"
#include "updater.hpp"

namespace qh::test {
namespace {

namespace fs = std::filesystem;

std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts the terminating NUL that sodium_bin2base64 writes: 3 bytes give 4
  // characters but a length of 5. Left in, that NUL would sit in the middle of the texts joined
  // from this result.
  out.resize(out.size() - 1);
  return out;
}

// A minisign key pair made at test time.
struct SigningKey {
  SigningKey() {
    // Only a negative result is a failure: sodium_init returns 1 when an earlier key has already
    // initialised the library.
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    crypto_sign_keypair(public_key, secret_key);
    // Random for each key, so a signature from another SigningKey carries a different id as well
    // as being made with a different secret key.
    randombytes_buf(key_id, sizeof key_id);
  }
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  unsigned char key_id[8];

  std::string id() const { return std::string(reinterpret_cast<const char*>(key_id), 8); }
  // Base64 of the two-line public-key file.
  std::string pubkey() const {
    // The payload is 2 + 8 + 32 = 42 bytes. The id and the key are copied with explicit lengths
    // because random bytes may contain zeros, which would cut a C string short. The result is
    // encoded twice: this line by itself, then the whole two-line file.
    const std::string line = b64("Ed" + id() + std::string(reinterpret_cast<const char*>(public_key), 32));
    return b64("untrusted comment: minisign public key\n" + line + "\n");
  }
  std::string sign_raw(std::string_view message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secret_key);
    return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
  }
  // Base64 of the signature file over `data` (prehashed "ED", or the whole data for "Ed").
  std::string signature(std::string_view data, bool prehashed = true, std::string trusted = "timestamp:1") const {
    std::string message(data);
    // A prehashed signature covers the 64-byte unkeyed BLAKE2b digest instead of the data. The tag
    // written below has to match this choice, since it tells the verifier which of the two
    // messages to rebuild.
    if (prehashed) {
      unsigned char digest[crypto_generichash_BYTES_MAX];
      crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         nullptr, 0);
      message.assign(reinterpret_cast<const char*>(digest), sizeof digest);
    }
    const std::string sig = sign_raw(message);
    // The second signature covers the 64 raw bytes of the first one followed by the trusted
    // comment's text, without its "trusted comment: " label. That ties the comment to this
    // signature, so neither can be exchanged alone.
    const std::string global = sign_raw(sig + trusted);
    return b64("untrusted comment: signature\n" + b64((prehashed ? "ED" : "Ed") + id() + sig) +
               "\ntrusted comment: " + trusted + "\n" + b64(global) + "\n");
  }
};

// An empty signature still leaves its key in the manifest; this is how
// BadOrMissingSignatureKeepsNothing publishes an installer without one.
std::string manifest(const std::string& version, const std::string& url, const std::string& signature) {
  return json{{"version", version},
              {"notes", "Fixes"},
              {"pub_date", "2026-12-01T00:00:00Z"},
              {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}}
      .dump();
}

void write_file(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

TEST(UpdateVersions, CompareAsSemanticVersions) {
  struct Case {
    const char* a;
    const char* b;
    // The sign of a against b. The cases cover what comparing text would get wrong: 0.10.0 is
    // above 0.9.9 and beta.2 below beta.10, a pre-release is below its release, a longer
    // pre-release is above its own prefix, and a leading v and the build part do not count.
    int expected;
  } cases[] = {{"0.6.2", "0.6.1", 1},         {"0.6.1", "0.6.1", 0},
               {"0.10.0", "0.9.9", 1},        {"v1.0.0", "1.0.0", 0},
               {"1.0.0-beta.2", "1.0.0", -1}, {"1.0.0-beta.2", "1.0.0-beta.10", -1},
               {"1.0.0+build", "1.0.0", 0},   {"1.0.0-alpha", "1.0.0-alpha.1", -1}};
  for (const auto& c : cases) EXPECT_EQ(updater::compare_versions(c.a, c.b).value(), c.expected) << c.a << " " << c.b;
  // A missing patch number and a leading zero give no ordering at all, rather than being read as
  // 1.0.0.
  EXPECT_FALSE(updater::compare_versions("1.0", "1.0.0"));
  EXPECT_FALSE(updater::compare_versions("01.0.0", "1.0.0"));
}

class UpdateSignature : public ::testing::Test {
 protected:
  void SetUp() override { write_file(dir_ / "installer.bin", data_); }
  // The file on disk stays the same in each test; only the signature and the public key vary.
  Result<void> verify(const std::string& signature, const std::string& pubkey) {
    return updater::verify_signature(dir_ / "installer.bin", signature, pubkey);
  }
  TempDir dir_{"qh-update-"};
  SigningKey key_;
  // 100009 bytes with a tail unlike the rest: a verifier that hashed only the first part of the
  // file would reject the good signatures.
  std::string data_ = std::string(100000, 'i') + "installer";
};

TEST_F(UpdateSignature, GoodSignaturesVerify) {
  EXPECT_TRUE(verify(key_.signature(data_), key_.pubkey()));
  EXPECT_TRUE(verify(key_.signature(data_, false), key_.pubkey()));
}

TEST_F(UpdateSignature, BadSignaturesAreRefusedWithTheirReason) {
  SigningKey other;
  EXPECT_EQ(verify(other.signature(data_), key_.pubkey()).error(),
            "The signature was created with a different key than the one provided");
  // The key and its id match here, so the refusal comes from the signature itself: it was made
  // over 8 bytes more than the file holds.
  EXPECT_EQ(verify(key_.signature(data_ + "tampered"), key_.pubkey()).error(), "The signature verification failed");
  // A trusted comment changed after signing.
  std::string sig = key_.signature(data_);
  // Decoding yields at most 3 bytes for 4 characters, so the encoded size is room enough; length
  // then gives the real size.
  std::string text(sig.size(), '\0');
  size_t length = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), sig.data(), sig.size(), nullptr,
                    &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
  text.resize(length);
  // Only the outer encoding was undone, so the comment is plain text here while both signatures
  // stay encoded and unchanged. The signature over the installer still holds, and only the one
  // covering the comment can fail.
  text.replace(text.find("timestamp:1"), 11, "timestamp:2");
  EXPECT_EQ(verify(b64(text), key_.pubkey()).error(), "The signature verification failed");
  EXPECT_FALSE(verify("", key_.pubkey()));
  EXPECT_FALSE(verify("not base64!", key_.pubkey()));
}

class Updates : public ::testing::Test {
 protected:
  updater::Options options(std::vector<std::string> endpoints) {
    return updater::Options{.endpoints = std::move(endpoints),
                            .pubkey = key_.pubkey(),
                            .current_version = "0.6.1",
                            .download_dir = dir_.path() / "updates",
                            .client = {.connect_timeout = std::chrono::seconds(10),
                                       .ca_file = ca_.ca_file(),
                                       .stall_timeout = std::chrono::seconds(5)}};
  }
  // The signature is published as given, right or wrong. Both files go to good_, and the
  // manifest's address is built from that store's origin.
  void publish(const std::string& version, const std::string& signature) {
    good_.put("installer.AppImage", installer_);
    good_.put("latest.json", manifest(version, good_.origin() + "/installer.AppImage", signature));
  }
  // Declared before the two stores because they are constructed from it, and members are built in
  // order of declaration. options() gives the client the same CA file.
  doubles::TestCa ca_;
  doubles::FileStoreDouble broken_{ca_};
  doubles::FileStoreDouble good_{ca_};
  TempDir dir_{"qh-updates-"};
  SigningKey key_;
  std::string installer_ = std::string(200000, 'x');
};

TEST_F(Updates, SecondEndpointAnswersWhenTheFirstFails) {
  broken_.set_behaviour({doubles::StoreMode::Status, 0, 500});
  broken_.put("desktop/latest.json", "{}");
  publish("0.7.0", key_.signature(installer_));
  updater::Updater u(options({broken_.origin() + "/desktop/latest.json", good_.origin() + "/latest.json"}));
  const auto update = u.check();
  ASSERT_TRUE(update.has_value()) << update.error();
  // Two layers: the outer result says whether the check worked, the inner optional whether there
  // is something to offer.
  ASSERT_TRUE(update->has_value());
  EXPECT_EQ(updater::to_json(**update).dump(),
            R"({"version":"0.7.0","currentVersion":"0.6.1","date":"2026-12-01T00:00:00Z","body":"Fixes"})");
  // One request shows that the first endpoint was really asked, and that its status 500 was not
  // retried before moving on.
  EXPECT_EQ(broken_.requests(), 1);
}

TEST_F(Updates, NoValidManifestAnywhereIsAnError) {
  broken_.put("latest.json", "not json");
  // The two endpoints fail differently, one with a body that is not JSON and one with a file that
  // was never put there, yet the caller gets a single error for both.
  updater::Updater u(options({broken_.origin() + "/latest.json", good_.origin() + "/missing.json"}));
  EXPECT_EQ(u.check().error(), "Could not fetch a valid release JSON from the remote");
}

TEST_F(Updates, SameVersionOffersNothing) {
  publish("0.6.1", key_.signature(installer_));
  updater::Updater u(options({good_.origin() + "/latest.json"}));
  const auto update = u.check();
  ASSERT_TRUE(update.has_value());
  // Being up to date is a success with an empty optional, not an error.
  EXPECT_FALSE(update->has_value());
}

TEST_F(Updates, VerifiedDownloadIsOfferedWithProgress) {
  publish("0.7.0", key_.signature(installer_));
  updater::Updater u(options({good_.origin() + "/latest.json"}));
  std::vector<ojson> events;
  const auto path = u.download(*u.check().value(), [&](const ojson& e) { events.push_back(e); });
  ASSERT_TRUE(path.has_value()) << path.error();
  std::ifstream in(*path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), installer_);
  // At least Started, one Progress and Finished. How many chunks arrive depends on the transfer,
  // so only the two ends and the sum are checked.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().dump(), R"({"event":"Started","data":{"contentLength":200000}})");
  EXPECT_EQ(events.back().dump(), R"({"event":"Finished"})");
  std::uint64_t received = 0;
  for (const auto& e : events) {
    // Each chunkLength is an increment, not a running total, so together they must come to 200000.
    if (e["event"] == "Progress") received += e["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(received, installer_.size());
}

TEST_F(Updates, BadOrMissingSignatureKeepsNothing) {
  SigningKey other;
  // Signed by another key, signed by the right key over other bytes, and not signed at all.
  for (const std::string& signature : {other.signature(installer_), key_.signature(installer_ + "x"), std::string()}) {
    publish("0.7.0", signature);
    updater::Updater u(options({good_.origin() + "/latest.json"}));
    const auto path = u.download(*u.check().value(), [](const ojson&) {});
    ASSERT_FALSE(path.has_value());
    EXPECT_TRUE(path.error().starts_with("The signature")) << path.error();
    // This overload throws when the folder does not exist, so the download must have created it
    // and then left nothing behind.
    EXPECT_TRUE(fs::is_empty(dir_.path() / "updates"));
  }
}

struct Visit final : settings::SessionService {
  // True at first, so the first install request is refused. The test keeps its own pointer to the
  // object to end the visit later.
  bool operation = true;
  std::optional<std::string> get_current_user() const override { return "u"; }
  bool has_current_operation() const override { return operation; }
};

TEST_F(Updates, PagesCheckAndInstallingWaitsForTheVisit) {
  publish("0.7.0", key_.signature(installer_));
  SimApp app;
  FakePage page(app);
  app.app().manage(std::make_shared<updater::Updater>(options({good_.origin() + "/latest.json"})));
  auto visit = std::make_shared<Visit>();
  app.app().manage<settings::SessionService>(visit);
  // Checking is allowed during a visit; only installing has to wait.
  EXPECT_EQ(page.invoke("plugin:updater|check").value["version"], "0.7.0");
  EXPECT_EQ(page.invoke("plugin:updater|download_and_install").error(),
            "Finish the active visit before installing the update.");
  visit->operation = false;
  const auto installed = page.invoke("plugin:updater|download_and_install");
  ASSERT_TRUE(installed.ok) << installed.value;
  // This build has no installer to run: nothing is installed, and the answer says so plainly.
  EXPECT_EQ(installed.value["installed"], false);
  // Taken from the answer because the test does not fix the file's name; the expected message is
  // built around it.
  const auto path = installed.value["path"].get<std::string>();
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(installed.value["message"],
            "Quillharbor 0.7.0 was downloaded and verified, but this copy of Quillharbor "
            "cannot install updates by itself. Install it from " +
                path + ", then start Quillharbor again.");
  EXPECT_FALSE(app.shell().events_named("updater-progress").empty());
}

// Once an installer that replaces the program has been started, the page's restart ends the
// program instead: the installer waits for it to end and starts the new version, and a copy of
// this version started again would hold the files the installer replaces.
TEST(UpdateRestart, AfterTheInstallerStartedTheRestartEndsTheProgram) {
  for (const bool started : {false, true}) {
    SCOPED_TRACE(started ? "installer started" : "no installer");
    SimApp app;
    FakePage page(app);
    auto updates = std::make_shared<updater::Updater>(updater::Options{});
    // Sets only the updater's note, without running an installer, so the two rounds differ in
    // nothing else.
    if (started) updates->note_installer_started();
    app.app().manage(updates);
    const auto answer = page.invoke("restart_current_app", {{"resumeSetup", false}});
    ASSERT_TRUE(answer.ok) << answer.value;
    // The page gets an ok answer in both rounds; the number of restart requests, 1 without an
    // installer and 0 with one, tells them apart.
    EXPECT_EQ(app.shell().restart_requests(), started ? 0 : 1);
  }
}

}  // namespace
}  // namespace qh::test
