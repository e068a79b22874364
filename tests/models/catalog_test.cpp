// The catalog, the status scan, model paths, cancel and delete, and the automatic choice of the
// active model at start-up.
#include <gtest/gtest.h>

#include <map>

#include "models_fixture.hpp"

namespace qh::test {
namespace {

namespace fs = std::filesystem;
using model::EngineType;

// Lays out files in the models directory, starts the manager over them and checks what it reports,
// returns or selects. Files go in before start() because the status scan and the automatic choice
// run at start-up; later changes on disk reach the flags only through another scan or a manager
// call that updates them. The tests therefore tell apart what the flags say and what the disk
// holds. Parameter tables cover the scan and the choice, and a second fixture adds a model shipped
// beside the executable.
TEST_F(ModelsTest, CatalogHoldsTheFiveModels) {
  start();
  struct Row {
    std::string name, description, filename, server_file;
    std::uint64_t size_mb;
    bool is_directory;
    EngineType engine;
  };
  const std::map<std::string, Row> expected = {
      {"small",
       {"Quillharbor Mini", "Fast and fairly accurate.", "ggml-small.bin", "ggml-small.bin", 244, false,
        EngineType::Whisper}},
      {"medium",
       {"Quillharbor Medium", "Good accuracy, medium speed", "whisper-medium-q4_1.bin", "whisper-medium-q4_1.bin", 491,
        false, EngineType::Whisper}},
      {"turbo",
       {"Quillharbor Turbo", "Optimized for speed while retaining accuracy.", "ggml-large-v3-turbo.bin",
        "ggml-large-v3-turbo.bin", 780, false, EngineType::Whisper}},
      {"large",
       {"Quillharbor Large", "Good accuracy, but slow.", "ggml-large-v3-q5_0.bin", "ggml-large-v3-q5_0.bin", 1080,
        false, EngineType::Whisper}},
      {"parakeet-tdt-0.6b-v3",
       {"Quillharbor", "Fast and accurate", "parakeet-tdt-0.6b-v3-int8", "parakeet-v3-int8.tar.gz", 850, true,
        EngineType::Parakeet}},
  };
  const auto models = manager_->get_available_models();
  ASSERT_EQ(models.size(), expected.size());
  for (const auto& m : models) {
    // A model with an unknown id makes at() throw, so together with the equal sizes a renamed
    // entry cannot slip through.
    const auto& row = expected.at(m.id);
    EXPECT_EQ(m.name, row.name);
    EXPECT_EQ(m.description, row.description);
    EXPECT_EQ(m.filename, row.filename);
    EXPECT_EQ(m.url, store_.origin() + "/" + row.server_file);
    EXPECT_EQ(m.size_mb, row.size_mb);
    EXPECT_EQ(m.is_directory, row.is_directory);
    EXPECT_EQ(m.engine_type, row.engine);
    EXPECT_FALSE(m.is_downloaded || m.is_downloading);
    EXPECT_EQ(m.partial_size, 0u);
  }
  // Compares the serialized text, not the parsed value, so the order of the keys and the spelling
  // of the engine name are fixed as well.
  EXPECT_EQ(model::to_json(info("parakeet-tdt-0.6b-v3")).dump(),
            R"({"id":"parakeet-tdt-0.6b-v3","name":"Quillharbor","description":"Fast and accurate",)"
            R"("filename":"parakeet-tdt-0.6b-v3-int8","url":")" +
                store_.origin() +
                R"(/parakeet-v3-int8.tar.gz","size_mb":850,"is_downloaded":false,"is_downloading":false,)"
                R"("partial_size":0,"is_directory":true,"engine_type":"Parakeet"})");
}

TEST(ModelDefaults, TheBuildStoreAddressIsNotAnInventedHost) {
  // Looks at the scheme alone; a change of host does not fail here.
  const auto url = model::default_options().store_url;
  EXPECT_TRUE(url.starts_with("https://")) << url;
}

struct ScanCase {
  friend void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  std::string id;
  // Runs before start(), so that the first scan already meets these files.
  std::function<void(const fs::path& dir)> lay_out;
  bool downloaded, downloading;
  std::uint64_t partial_size;
};

class StatusScan : public ModelsTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(StatusScan, ReadsTheDisk) {
  const auto& c = GetParam();
  c.lay_out(models_dir());
  start();
  const auto m = info(c.id);
  EXPECT_EQ(m.is_downloaded, c.downloaded);
  EXPECT_EQ(m.is_downloading, c.downloading);
  EXPECT_EQ(m.partial_size, c.partial_size);
}

const std::string kDir = "parakeet-tdt-0.6b-v3-int8";

// A partial file sets is_downloading even though no transfer runs, and its byte count becomes
// partial_size: "12345" gives 5. The flags are independent, so a complete file with a partial one
// beside it sets both. A directory model must really be a directory, while a single-file model is
// accepted by mere existence, even when a directory bears its name.
INSTANTIATE_TEST_SUITE_P(
    Table, StatusScan,
    ::testing::Values(ScanCase{"Nothing", "small", [](const fs::path&) {}, false, false, 0},
                      ScanCase{"PartialOnly", "small",
                               [](const fs::path& d) { write_file(d / "ggml-small.bin.partial", "12345"); }, false,
                               true, 5},
                      ScanCase{"Complete", "small",
                               [](const fs::path& d) { write_file(d / "ggml-small.bin", "model"); }, true, false, 0},
                      ScanCase{"CompleteAndPartial", "small",
                               [](const fs::path& d) {
                                 write_file(d / "ggml-small.bin", "model");
                                 write_file(d / "ggml-small.bin.partial", "123");
                               },
                               true, true, 3},
                      ScanCase{"DirectoryEntryAsPlainFile", "parakeet-tdt-0.6b-v3",
                               [](const fs::path& d) { write_file(d / kDir, "not a directory"); }, false, false, 0},
                      ScanCase{"FileEntryAsDirectory", "small",
                               [](const fs::path& d) { fs::create_directories(d / "ggml-small.bin"); }, true, false, 0},
                      ScanCase{"DirectoryComplete", "parakeet-tdt-0.6b-v3",
                               [](const fs::path& d) { write_parakeet_files(d / kDir); }, true, false, 0}),
    [](const auto& info) { return info.param.name; });

// The same suffix on a single-file model is left alone, because such a model is never unpacked.
TEST_F(ModelsTest, ScanRemovesALeftoverExtractionOfDirectoryEntriesOnly) {
  fs::create_directories(models_dir() / (kDir + ".extracting") / "inner");
  fs::create_directories(models_dir() / "ggml-small.bin.extracting");
  start();
  EXPECT_FALSE(fs::exists(models_dir() / (kDir + ".extracting")));
  EXPECT_TRUE(fs::exists(models_dir() / "ggml-small.bin.extracting"));
}

// The flags are asked first: medium has its complete file, but the partial one beside it marks it
// as downloading and the path is refused.
TEST_F(ModelsTest, ModelPathFollowsFlagsThenDisk) {
  write_file(models_dir() / "ggml-small.bin", "model");
  write_file(models_dir() / "whisper-medium-q4_1.bin", "model");
  write_file(models_dir() / "whisper-medium-q4_1.bin.partial", "p");
  write_parakeet_files(models_dir() / kDir);
  start();
  EXPECT_EQ(manager_->get_model_path("small").value(), models_dir() / "ggml-small.bin");
  EXPECT_EQ(manager_->get_model_path("parakeet-tdt-0.6b-v3").value(), models_dir() / kDir);
  EXPECT_EQ(manager_->get_model_path("nope").error(), "Model not found: nope");
  EXPECT_EQ(manager_->get_model_path("large").error(), "Model not available: large");
  EXPECT_EQ(manager_->get_model_path("medium").error(), "Model is currently downloading: medium");
  // No scan follows the removal, so the flag still says downloaded. The path lookup has to check
  // the disk itself, which gives a different message from that of a model that was never there.
  fs::remove(models_dir() / "ggml-small.bin");
  EXPECT_EQ(manager_->get_model_path("small").error(), "Complete model file not found: small");
  fs::remove_all(models_dir() / kDir);
  EXPECT_EQ(manager_->get_model_path("parakeet-tdt-0.6b-v3").error(),
            "Complete model directory not found: parakeet-tdt-0.6b-v3");
}

TEST_F(ModelsTest, CancelKeepsThePartialFileAndDeleteRemovesWhatIsThere) {
  write_file(models_dir() / "ggml-small.bin.partial", "1234");
  start();
  EXPECT_EQ(manager_->cancel_download("nope").error(), "Model not found: nope");
  // Cancelling with no transfer running succeeds and changes nothing: the partial file is kept for
  // a later resume, so the model still counts as downloading.
  ASSERT_TRUE(manager_->cancel_download("small"));
  EXPECT_TRUE(info("small").is_downloading);
  EXPECT_TRUE(fs::exists(models_dir() / "ggml-small.bin.partial"));

  EXPECT_EQ(manager_->delete_model("nope").error(), "Model not found: nope");
  ASSERT_TRUE(manager_->delete_model("small"));
  EXPECT_FALSE(fs::exists(models_dir() / "ggml-small.bin.partial"));
  EXPECT_FALSE(info("small").is_downloading);
  // The first delete removed the partial file, so the repeated one finds nothing and reports it.
  EXPECT_EQ(manager_->delete_model("small").error(), "No model files found to delete");

  write_parakeet_files(models_dir() / kDir);
  // The files were written behind the manager's back; the scan sets is_downloaded, so that the
  // last check sees it really being cleared.
  manager_->update_download_status();
  ASSERT_TRUE(manager_->delete_model("parakeet-tdt-0.6b-v3"));
  EXPECT_FALSE(fs::exists(models_dir() / kDir));
  EXPECT_FALSE(info("parakeet-tdt-0.6b-v3").is_downloaded);
}

struct ChoiceCase {
  friend void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  std::vector<std::string> downloaded;
  // Empty means that no model was selected before start-up.
  std::string selected_before;
  std::string selected_after;
};

class AutomaticChoice : public ModelsTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(AutomaticChoice, PrefersParakeetThenSmallThenAnyDownloaded) {
  const auto& c = GetParam();
  for (const auto& id : c.downloaded) {
    // Only these ids have their own layout. Any id other than Parakeet and large is written as the
    // small model, so a new row with another id needs its file name added here.
    if (id == "parakeet-tdt-0.6b-v3") {
      write_parakeet_files(models_dir() / kDir);
    } else {
      write_file(models_dir() / (id == "large" ? "ggml-large-v3-q5_0.bin" : "ggml-small.bin"), "model");
    }
  }
  // Must come before start(), which chooses only when nothing is selected. In the AlreadyChosen
  // row "turbo" stays selected although only small is on disk.
  if (!c.selected_before.empty()) select(c.selected_before);
  start();
  EXPECT_EQ(selected_model(), c.selected_after);
  // Forces pending settings out to disk; without it a missing file could just mean that the write
  // had not happened yet.
  stores_->flush();
  if (c.downloaded.empty()) {
    // Nothing chosen, nothing written.
    EXPECT_FALSE(fs::exists(app_.app().app_data_dir() / "settings_store.json"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AutomaticChoice,
    ::testing::Values(ChoiceCase{"ParakeetAndSmall", {"small", "parakeet-tdt-0.6b-v3"}, "", "parakeet-tdt-0.6b-v3"},
                      ChoiceCase{"SmallOnly", {"small"}, "", "small"},
                      ChoiceCase{"AnyDownloaded", {"large"}, "", "large"}, ChoiceCase{"NothingDownloaded", {}, "", ""},
                      ChoiceCase{"AlreadyChosen", {"small"}, "turbo", "turbo"}),
    [](const auto& info) { return info.param.name; });

// The model shipped with the application, beside the executable (made before the application).
struct ShippedResources {
  // A base class and not a member of the test, so that the file exists before the ModelsTest
  // constructor runs.
  ShippedResources() { write_file(resources_.path() / "resources" / "models" / "ggml-small.bin", "shipped model"); }
  TempDir resources_{"qh-resources-"};
};

// Bases are constructed in the order listed. ShippedResources has to stay first, since ModelsTest
// receives the path of its directory.
class ShippedModel : protected ShippedResources, public ModelsTest {
 protected:
  ShippedModel() : ModelsTest(resources_.path()) {}
};

TEST_F(ShippedModel, IsCopiedInTheBackgroundAndChosen) {
  start();  // waits for the copy
  EXPECT_EQ(read_file(models_dir() / "ggml-small.bin"), "shipped model");
  // The shipped file is copied, not moved, so it remains available for a later start.
  EXPECT_TRUE(fs::exists(resources_.path() / "resources" / "models" / "ggml-small.bin"));
  EXPECT_TRUE(info("small").is_downloaded);
  EXPECT_EQ(selected_model(), "small");
}

// The first half keeps an existing complete file with different content; the second half leaves
// only a partial file, which must not prevent the copy.
TEST_F(ShippedModel, PresentModelIsNotReplacedButAPartialFileDoesNotCount) {
  write_file(models_dir() / "ggml-small.bin", "downloaded earlier");
  start();
  EXPECT_EQ(read_file(models_dir() / "ggml-small.bin"), "downloaded earlier");

  fs::remove(models_dir() / "ggml-small.bin");
  write_file(models_dir() / "ggml-small.bin.partial", "part");
  // Ends the first manager before another one is created over the same directory.
  manager_.reset();
  // Created directly instead of through start(), so the wait for the background copy has to be
  // made explicitly before the file is read.
  auto again = ModelManager::create(app_.app(), options());
  ASSERT_TRUE(again.has_value());
  (*again)->wait_for_shipped_copy();
  EXPECT_EQ(read_file(models_dir() / "ggml-small.bin"), "shipped model");
}

}  // namespace
}  // namespace qh::test
