/*
 * Prepares tests of the model commands in two stages. SetUp registers the settings store, the user
 * and the session service before the test body runs; the body then calls start(), which builds the
 * model manager and lays the transcription manager over its catalog. Both stages share one app and
 * its data directory, so a test can put files under models_dir() or select a model before start().
 * TearDown shuts down what start() made, moving the fake clock meanwhile.
 */
#pragma once
// A simulated application with the settings store, a signed-in user, the model manager pointed at
// the file-store double, the transcription manager over it, and a page that calls the commands.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "file_store_double.hpp"
#include "managers/model.hpp"
#include "managers/transcription.hpp"
#include "platform/file_key_value_store.hpp"
#include "ports/current_user.hpp"
#include "ports/settings_services.hpp"
#include "settings.hpp"
#include "support/fake_page.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"
#include "test_pki.hpp"
#include "wiring/settings_adapters.hpp"

namespace qh::test {

struct FakeUser final : CurrentUserProvider {
  std::optional<std::string> user;
  std::optional<std::string> get_current_user() const override { return user; }
};

// Reads the user through the shared FakeUser, so signing out there is seen here too. The pointer
// is null until SetUp fills it.
struct FakeVisit final : settings::SessionService {
  std::shared_ptr<FakeUser> user;
  bool operation = false;
  std::optional<std::string> get_current_user() const override { return user->user; }
  bool has_current_operation() const override { return operation; }
};

// Binary mode keeps line ends as stored. A file that cannot be opened gives an empty string, the
// same as an empty file.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// A vocabulary the Parakeet engine reads, and placeholder networks: enough for the directory checks.
inline void write_parakeet_files(const std::filesystem::path& dir) {
  // The literal is split because a hex escape takes in every hex digit after it: joined, the last
  // byte and the letter a would read as \x81a.
  write_file(dir / "vocab.txt",
             "\xe2\x96\x81"
             "a 0\nb 1\n<blk> 2\n");
  for (const char* network : {"nemo128.onnx", "encoder-model.int8.onnx", "decoder_joint-model.int8.onnx"}) {
    write_file(dir / network, "network");
  }
}

class ModelsTest : public ::testing::Test {
 protected:
  explicit ModelsTest(std::optional<std::filesystem::path> resource_dir = std::nullopt)
      : app_(nullptr, resource_dir), page_(app_) {}

  void SetUp() override {
    stores_ = std::make_shared<platform::FileKeyValueStores>(app_.app().app_data_dir());
    app_.app().manage<platform::KeyValueStores>(stores_);
    user_->user = "user-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    visit_->user = user_;
    app_.app().manage<CurrentUserProvider>(user_);
    app_.app().manage<settings::SessionService>(visit_);
  }

  void TearDown() override {
    if (transcription_) {
      // The idle watcher sleeps on the test clock and may not have begun its sleep yet.
      end_while_time_moves(clock_, transcription::TranscriptionManager::kWatchInterval,
                           [&] { transcription_->shutdown(); });
    }
    // Checked apart from transcription_, since start() can fail after it has set manager_ and
    // before it has a transcription manager.
    if (manager_) manager_->wait_for_shipped_copy();
  }

  // Returns a fresh copy, so a test can change a field and pass the result to start(). The
  // one-second stall limit keeps tests of a silent store short.
  model::Options options() const {
    model::Options o;
    o.store_url = store_.origin();
    o.client.ca_file = ca_.ca_file();
    o.client.connect_timeout = std::chrono::seconds(10);
    o.client.stall_timeout = std::chrono::seconds(1);
    return o;
  }

  // Creates and registers the model manager (and the transcription manager over it).
  void start(std::optional<model::Options> o = std::nullopt) {
    // A failed ASSERT returns from start() alone: the test body goes on, with the managers not yet
    // made still null.
    auto created = ModelManager::create(app_.app(), o ? *o : options());
    ASSERT_TRUE(created.has_value()) << created.error();
    manager_ = *created;
    manager_->wait_for_shipped_copy();
    app_.app().manage<ModelManager>(manager_);
    transcription::Services services;
    services.catalog = std::make_shared<model::TranscriptionCatalog>(manager_);
    // Reads the settings at each call, so a select() made after start() is seen.
    services.read_settings = [this] { return settings::transcription_settings(settings::read_settings(app_.app())); };
    services.clock = &clock_;
    auto t = transcription::TranscriptionManager::create(app_.app(), std::move(services));
    ASSERT_TRUE(t.has_value()) << t.error();
    transcription_ = *t;
    app_.app().manage<transcription::TranscriptionManager>(transcription_);
  }

  std::filesystem::path models_dir() const { return app_.app().app_data_dir() / "models"; }
  std::string selected_model() { return settings::read_settings(app_.app()).selected_model; }
  void select(const std::string& id) {
    ASSERT_TRUE(settings::update_settings(app_.app(), [&](settings::AppSettings& s) -> Result<void> {
      s.selected_model = id;
      return {};
    }));
  }
  // Needs start() first and a known id, because the result is dereferenced without a check.
  model::ModelInfo info(const std::string& id) { return *manager_->get_model_info(id); }
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : app_.shell().events()) {
      if (e.event.starts_with("model-download") || e.event.starts_with("model-extraction")) out.push_back(e.event);
    }
    return out;
  }
  std::vector<ojson> progress_events() {
    std::vector<ojson> out;
    for (const auto& e : app_.shell().events_named("model-download-progress")) out.push_back(e.payload);
    return out;
  }

  // Members are destroyed in reverse order: the managers and the app go before clock_, which is
  // handed over by address, and before store_, which needs ca_ built first.
  doubles::TestCa ca_;
  doubles::FileStoreDouble store_{ca_};
  FakeClock clock_;
  std::shared_ptr<FakeUser> user_ = std::make_shared<FakeUser>();
  std::shared_ptr<FakeVisit> visit_ = std::make_shared<FakeVisit>();
  SimApp app_;
  FakePage page_;
  std::shared_ptr<platform::FileKeyValueStores> stores_;
  std::shared_ptr<ModelManager> manager_;
  std::shared_ptr<transcription::TranscriptionManager> transcription_;
};

}  // namespace qh::test
