#pragma once
// The speech model catalog: five downloadable models, the models directory under the application
// data directory, the status of every model on disk (complete, partly downloaded, absent), the
// download of a model with resume and progress events, the unpacking of archive models, deletion,
// and the automatic choice of the active model at start-up.
//
// Files inside the models directory for an entry whose `filename` is F: F (the complete model, a
// file or a directory), F + ".partial" (a download in progress or interrupted) and F + ".extracting"
// (the directory that receives an unpacked archive).
//
// Locks: `mutex_` guards the catalog and the set of running downloads, only for short steps, never
// while waiting on the network. `choice_mutex_` serialises the changes of the active model (choose,
// delete) and is taken before anything else.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "managers/model_archive.hpp"
#include "managers/transcription.hpp"
#include "platform/app_handle.hpp"

namespace qh {

namespace model {

using transcription::EngineType;

// One catalog entry.
struct ModelInfo {
  std::string id;
  std::string name;
  std::string description;
  std::string filename;
  std::optional<std::string> url;
  std::uint64_t size_mb = 0;
  bool is_downloaded = false;
  bool is_downloading = false;
  std::uint64_t partial_size = 0;
  bool is_directory = false;
  EngineType engine_type = EngineType::Whisper;
};

std::string_view engine_name(EngineType engine);
// The JSON object with the fields in declaration order.
ojson to_json(const ModelInfo& info);
// "ModelInfo { id: \"small\", ... }" for log lines.
std::string debug_form(const ModelInfo& info);

// The payload of "model-download-progress".
struct DownloadProgress {
  std::string model_id;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  double percentage = 0.0;
};
ojson to_json(const DownloadProgress& progress);

// The id of the model recommended as the first download.
inline constexpr const char* kRecommendedFirstModel = "parakeet-tdt-0.6b-v3";

struct Options {
  // Base address of the model file store; the server file name follows it after "/".
  std::string store_url;
  // Connection and stall limits and trusted authorities of the download client.
  http::ClientOptions client;
  ExtractLimits extract;
  // What a first run downloads when the user has no model yet.
  std::string recommended_first_model = kRecommendedFirstModel;
};

// The build's model store address, a connection time-out and a stall time-out.
Options default_options();

}  // namespace model

class ModelManager {
 public:
  // Creates the models directory, builds the catalog, scans the disk and chooses the active model
  // when none is chosen. The model shipped with the application is copied into the models
  // directory in the background; the scan and the choice run again when it is in place.
  static Result<std::shared_ptr<ModelManager>> create(AppHandle app, model::Options options = model::default_options());
  ~ModelManager();
  ModelManager(const ModelManager&) = delete;
  ModelManager& operator=(const ModelManager&) = delete;

  std::optional<model::ModelInfo> get_model_info(const std::string& id) const;
  Result<std::filesystem::path> get_model_path(const std::string& id) const;
  std::vector<model::ModelInfo> get_available_models() const;
  void update_download_status();
  // Stops a running transfer of the model; the partial file stays for a later resume.
  Status cancel_download(const std::string& id);
  Status delete_model(const std::string& id);
  // Brings the model from the file store into the models directory (resumes a partial file).
  Status download_model(const std::string& id);

  const std::filesystem::path& models_dir() const { return models_dir_; }
  const std::string& recommended_first_model() const { return options_.recommended_first_model; }
  // Waits until the shipped-model copy started at construction has ended (tests, shutdown).
  void wait_for_shipped_copy();
  // Held by the commands that change the active model, for their whole run.
  std::unique_lock<std::mutex> lock_choice() { return std::unique_lock(choice_mutex_); }

 private:
  struct Download;

  ModelManager(AppHandle app, model::Options options, std::filesystem::path models_dir);
  void build_catalog();
  void copy_shipped_models(std::stop_token stop);
  void choose_active_model();
  void scan_entry(model::ModelInfo& info) const;
  Result<std::shared_ptr<Download>> begin_download(const std::string& id);
  void end_download(const std::string& id);
  void set_downloading(const std::string& id, bool downloading);
  // After a failure that leaves the transfer's outcome to the disk: downloading while a partial
  // file is there.
  void settle_after_failure(const std::string& id, const std::filesystem::path& partial);
  Status transfer(const model::ModelInfo& info, const std::filesystem::path& partial, Download& download);
  Status finish_file(const model::ModelInfo& info, const std::filesystem::path& partial,
                     const std::filesystem::path& complete);
  Status finish_directory(const model::ModelInfo& info, const std::filesystem::path& partial,
                          const std::filesystem::path& complete);
  void emit(std::string_view event, const ojson& payload) const;

  AppHandle app_;
  model::Options options_;
  std::filesystem::path models_dir_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, model::ModelInfo> available_models_;
  std::unordered_map<std::string, std::shared_ptr<Download>> running_;
  std::mutex choice_mutex_;
  std::jthread shipped_copy_;
};

namespace model {

// The catalog as the transcription manager reads it.
class TranscriptionCatalog final : public transcription::ModelCatalog {
 public:
  explicit TranscriptionCatalog(std::shared_ptr<ModelManager> manager) : manager_(std::move(manager)) {}
  std::optional<transcription::ModelEntry> get_model_info(const std::string& id) const override;
  Result<std::filesystem::path> get_model_path(const std::string& id) const override;

 private:
  std::shared_ptr<ModelManager> manager_;
};

}  // namespace model

}  // namespace qh
