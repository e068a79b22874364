// The model commands through the page: guards, their order, and what each leaves behind.
#include <gtest/gtest.h>

#include <future>

#include "models_fixture.hpp"
#include "recognition_assets.hpp"

namespace qh::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sends model commands through the simulated page and checks the answer together with what is left
// in the selection, the loaded model, the files and the events. A command passes its guards first,
// the active visit before the signed-in user and the user before the model, and only then touches
// anything. The fixture keeps the bytes of a small real Whisper model, which tests write into the
// models directory when a load has to succeed. Tests change the user and the visit through shared
// doubles between calls.
class ModelCommands : public ModelsTest {
 protected:
  void SetUp() override {
    ModelsTest::SetUp();
    TempDir dir("qh-whisper-");
    ASSERT_TRUE(make_whisper_model(dir / "m.bin"));
    // The bytes are read into memory because the temporary directory is gone when SetUp returns.
    model_ = read_file(dir / "m.bin");
  }
  PageAnswer call(const std::string& command, const std::string& id) {
    return page_.invoke(command, {{"modelId", id}});
  }
  std::string model_;
};

TEST_F(ModelCommands, ListingAndQueries) {
  write_file(models_dir() / "ggml-small.bin.partial", "part");
  start();
  const auto list = page_.invoke("get_available_models");
  ASSERT_TRUE(list.ok);
  EXPECT_EQ(list.value.size(), 5u);
  EXPECT_EQ(call("get_model_info", "nope").value, nullptr);
  // The partial file holds "part", four bytes.
  EXPECT_EQ(call("get_model_info", "small").value["partial_size"], 4);
  EXPECT_EQ(call("get_model_path", "nope").error(), "Model not found: nope");
  EXPECT_EQ(call("cancel_download", "nope").error(), "Model not found: nope");
  EXPECT_EQ(call("cancel_download", "small").value, nullptr);
  EXPECT_EQ(page_.invoke("get_recommended_first_model").value, "parakeet-tdt-0.6b-v3");
  EXPECT_EQ(page_.invoke("get_current_model").value, "");
  // With no model loaded this answers true; it turns false once a model has been set active.
  EXPECT_EQ(page_.invoke("is_model_loading").value, true);
  EXPECT_EQ(page_.invoke("get_transcription_model_status").value, nullptr);
  // A partial download is not a model.
  EXPECT_EQ(page_.invoke("has_any_models_available").value, false);
  EXPECT_EQ(page_.invoke("has_any_models_or_downloads").value, false);

  write_file(models_dir() / "ggml-small.bin", model_);
  fs::remove(models_dir() / "ggml-small.bin.partial");
  manager_->update_download_status();
  EXPECT_EQ(page_.invoke("has_any_models_available").value, true);
  EXPECT_EQ(page_.invoke("has_any_models_or_downloads").value, true);
  EXPECT_EQ(call("get_model_path", "small").value, (models_dir() / "ggml-small.bin").string());
  // Leaving out the argument must produce an error that names it.
  EXPECT_NE(page_.invoke("get_model_path").error().find("modelId"), std::string::npos);
}

TEST_F(ModelCommands, DownloadNeedsASignedInUserAndIsLimited) {
  // The complete file lets the download command succeed at once, so repeated calls do not depend
  // on a transfer.
  write_file(models_dir() / "ggml-small.bin", model_);
  start();
  user_->user.reset();
  EXPECT_EQ(call("download_model", "small").error(), "Authentication required: No user logged in");
  user_->user = "limited-user";
  // The unknown model uses up one of the three permitted calls. The two that follow are the second
  // and third, and the fourth is refused.
  EXPECT_EQ(call("download_model", "nope").error(), "Model not found: nope");
  EXPECT_EQ(call("download_model", "small").value, nullptr);
  EXPECT_EQ(call("download_model", "small").value, nullptr);
  EXPECT_EQ(call("download_model", "small").error(),
            "Rate limit exceeded: Maximum 3 model downloads per 1 hour(s). Please try again later.");
}

TEST_F(ModelCommands, SetActiveModelGuardsInOrder) {
  // A hundred bytes of filler pass for a downloaded model in the scan but cannot be loaded, which
  // reaches the last failure.
  write_file(models_dir() / "ggml-small.bin", std::string(100, 'x'));
  select("turbo");
  start();
  // Both an active visit and a missing user are in place, and the id is unknown too. Removing one
  // obstacle at a time shows which guard answers first.
  visit_->operation = true;
  user_->user.reset();
  EXPECT_EQ(call("set_active_model", "nope").error(), "Finish the active visit before changing recording settings.");
  visit_->operation = false;
  EXPECT_EQ(call("set_active_model", "nope").error(), "Authentication required: No user logged in");
  user_->user = "someone";
  app_.shell().clear_events();
  EXPECT_EQ(call("set_active_model", "nope").error(), "Model not found: nope");
  EXPECT_TRUE(app_.shell().events_named("model-state-changed").empty());
  EXPECT_EQ(call("set_active_model", "medium").error(), "Model not downloaded: medium");
  const auto failed = call("set_active_model", "small");
  EXPECT_TRUE(failed.error().starts_with("Failed to load whisper model small: ")) << failed.value;
  // The choice is saved only after a successful load, so the failed one leaves the earlier
  // selection.
  EXPECT_EQ(selected_model(), "turbo");
}

TEST_F(ModelCommands, SetActiveModelLoadsThenSavesEveryTime) {
  write_file(models_dir() / "ggml-small.bin", model_);
  start();
  // The second round selects the model that is already active; it must load again and send both
  // events, not return early.
  for (int round = 0; round < 2; ++round) {
    app_.shell().clear_events();
    ASSERT_EQ(page_.invoke("set_active_model", {{"modelId", "small"}}, 60s).value, nullptr);
    const auto states = app_.shell().events_named("model-state-changed");
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].payload["event_type"], "loading_started");
    EXPECT_EQ(states[1].payload["event_type"], "loading_completed");
  }
  EXPECT_EQ(page_.invoke("get_current_model").value, "small");
  EXPECT_EQ(page_.invoke("is_model_loading").value, false);
}

TEST_F(ModelCommands, DeletingTheSelectedModelUnloadsAndDeselectsFirst) {
  write_file(models_dir() / "ggml-small.bin", model_);
  write_file(models_dir() / "ggml-large-v3-q5_0.bin", "other");
  start();
  ASSERT_EQ(page_.invoke("set_active_model", {{"modelId", "small"}}, 60s).value, nullptr);

  // Another model: the loaded one and the choice stay.
  EXPECT_EQ(call("delete_model", "large").value, nullptr);
  EXPECT_EQ(page_.invoke("get_transcription_model_status").value, "small");
  EXPECT_EQ(selected_model(), "small");

  EXPECT_EQ(call("delete_model", "small").value, nullptr);
  EXPECT_FALSE(fs::exists(models_dir() / "ggml-small.bin"));
  EXPECT_EQ(page_.invoke("get_current_model").value, "");
  EXPECT_EQ(page_.invoke("get_transcription_model_status").value, nullptr);

  // Files already gone: refused, yet unloaded and deselected all the same.
  select("small");
  // The delete reports an error, but the selection is cleared before the files are looked for, so
  // no missing model stays selected.
  EXPECT_EQ(call("delete_model", "small").error(), "No model files found to delete");
  EXPECT_EQ(selected_model(), "");

  user_->user.reset();
  EXPECT_EQ(call("delete_model", "small").error(), "Authentication required: No user logged in");
}

TEST_F(ModelCommands, DeletingDuringAVisitIsRefused) {
  write_file(models_dir() / "ggml-small.bin", model_);
  start();
  ASSERT_EQ(page_.invoke("set_active_model", {{"modelId", "small"}}, 60s).value, nullptr);
  // The visit starts after the model is loaded. The refusal must come before unloading,
  // deselecting or removing files, so all of them are checked.
  visit_->operation = true;
  EXPECT_EQ(call("delete_model", "small").error(), "Finish the active visit before changing recording settings.");
  EXPECT_TRUE(fs::exists(models_dir() / "ggml-small.bin"));
  EXPECT_EQ(page_.invoke("get_transcription_model_status").value, "small");
  EXPECT_EQ(selected_model(), "small");
}

// Holds the manager's choice lock while the page asks for a model, to show that the command waits
// for its turn before it loads or saves.
TEST_F(ModelCommands, ChoosingAndDeletingTakeTurns) {
  write_file(models_dir() / "ggml-small.bin", model_);
  start();
  std::promise<PageAnswer> answered;
  app_.shell().clear_events();
  {
    // The call is sent while the lock is held, so its answer can arrive only after the unlock
    // below.
    auto held = manager_->lock_choice();
    app_.shell().invoke_from_page("main", "set_active_model", json{{"modelId", "small"}},
                                  [&](bool ok, std::string text) {
                                    answered.set_value({ok, json::parse(text)});
                                  });
    auto pending = answered.get_future();
    // While another change holds the turn, the call cannot have loaded anything.
    EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
    // The absence of events shows that it is waiting ahead of the load, and not merely slow to
    // answer.
    EXPECT_TRUE(app_.shell().events_named("model-state-changed").empty());
    held.unlock();
    ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(pending.get().ok);
  }
  EXPECT_EQ(selected_model(), "small");
}

}  // namespace
}  // namespace qh::test
