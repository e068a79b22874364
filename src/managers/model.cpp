/*
 * Keeps the catalog of speech models, finds out from the models directory which are present, and
 * downloads, checks, installs and deletes them. The disk is the source of the status: a model
 * counts under its final name only, while unfinished work lies beside it under ".partial",
 * ".extracting" or ".copying" and is moved into place by a rename. The catalog and the table of
 * running downloads share mutex_, which transfers do not hold while they wait for data. A download
 * registers itself, fills the partial file, and is then finished as a file or as an unpacked
 * directory.
 */
#include "managers/model.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "core/local_stand_in.hpp"
#include "core/log.hpp"
#include "core/private_file.hpp"
#include "engines/parakeet/model.hpp"
#include "engines/whisper/model_file.hpp"
#include "model_store_config.hpp"
#include "settings.hpp"

namespace qh {

namespace fs = std::filesystem;
using model::EngineType;
using model::ModelInfo;

namespace {

constexpr const char* kLogTarget = "managers::model";
// The model files that ship with the application, under "resources/models/".
constexpr const char* kShippedModels[] = {"ggml-small.bin"};

// The suffix goes after the whole name, extension included: "ggml-small.bin" becomes
// "ggml-small.bin.partial".
fs::path with_suffix(const fs::path& dir, const std::string& filename, const char* suffix) {
  return dir / (filename + suffix);
}

// A path that cannot be examined counts as absent.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The offset of a "bytes START-END/TOTAL" range, or none.
std::optional<std::uint64_t> range_start(std::string_view value) {
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  std::uint64_t start = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), start);
  if (ec != std::errc() || end == value.data() + value.size() || *end != '-') return std::nullopt;
  return start;
}

// The complete length of a "bytes */TOTAL" (or "bytes START-END/TOTAL") range, or none.
std::optional<std::uint64_t> range_total(std::string_view value) {
  const auto slash = value.rfind('/');
  if (!value.starts_with("bytes ") || slash == std::string_view::npos) return std::nullopt;
  value.remove_prefix(slash + 1);
  std::uint64_t total = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), total);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return total;
}

// The first match wins, and names are compared exactly; callers here ask in lower case.
std::optional<std::string> header(const http::Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

void remove_all_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

// ---- Catalog entries -------------------------------------------------------------------------

namespace model {

std::string_view engine_name(EngineType engine) {
  switch (engine) {
    case EngineType::Whisper:
      return "Whisper";
    case EngineType::Parakeet:
      return "Parakeet";
    case EngineType::Quillharbor:
      return "Quillharbor";
    case EngineType::Uzu:
      return "Uzu";
  }
  // Reached only for a value outside the enumeration.
  return "Whisper";
}

ojson to_json(const ModelInfo& info) {
  ojson j = ojson::object();
  j["id"] = info.id;
  j["name"] = info.name;
  j["description"] = info.description;
  j["filename"] = info.filename;
  j["url"] = info.url ? ojson(*info.url) : ojson(nullptr);
  j["size_mb"] = info.size_mb;
  j["is_downloaded"] = info.is_downloaded;
  j["is_downloading"] = info.is_downloading;
  j["partial_size"] = info.partial_size;
  j["is_directory"] = info.is_directory;
  j["engine_type"] = std::string(engine_name(info.engine_type));
  return j;
}

// Text fields go through the JSON writer, so quotes and line breaks in them appear escaped in the
// log.
std::string debug_form(const ModelInfo& info) {
  const auto quoted = [](const std::string& text) { return json(text).dump(); };
  return fmt::format(
      "ModelInfo {{ id: {}, name: {}, description: {}, filename: {}, url: {}, size_mb: {}, "
      "is_downloaded: {}, is_downloading: {}, partial_size: {}, is_directory: {}, engine_type: {} }}",
      quoted(info.id), quoted(info.name), quoted(info.description), quoted(info.filename),
      info.url ? "Some(" + quoted(*info.url) + ")" : std::string("None"), info.size_mb, info.is_downloaded,
      info.is_downloading, info.partial_size, info.is_directory, engine_name(info.engine_type));
}

ojson to_json(const DownloadProgress& progress) {
  ojson j = ojson::object();
  j["model_id"] = progress.model_id;
  j["downloaded"] = progress.downloaded;
  j["total"] = progress.total;
  j["percentage"] = progress.percentage;
  return j;
}

Options default_options() {
  Options options;
  options.store_url = build_config::MODEL_STORE_URL;
  options.client.connect_timeout = std::chrono::seconds(30);
  options.client.stall_timeout = std::chrono::seconds(60);
  // Address and certificate file are replaced together, so the client does not test one store
  // against the other's certificates.
  if (auto stand_in = local_stand_in::from_env("QUILLHARBOR_MODEL_STORE_URL")) {
    options.store_url = stand_in->url;
    options.client.ca_file = stand_in->ca_file;
    // A stand-in store may serve only some of the catalog: QUILLHARBOR_FIRST_MODEL names the model a
    // first run downloads from it.
    if (const char* first = std::getenv("QUILLHARBOR_FIRST_MODEL"); first && *first) {
      options.recommended_first_model = first;
    }
  }
  return options;
}

// An unknown id gives no entry rather than an error.
std::optional<transcription::ModelEntry> TranscriptionCatalog::get_model_info(const std::string& id) const {
  auto info = manager_->get_model_info(id);
  if (!info) return std::nullopt;
  return transcription::ModelEntry{info->id, info->name, info->is_downloaded, info->engine_type};
}

Result<fs::path> TranscriptionCatalog::get_model_path(const std::string& id) const {
  return manager_->get_model_path(id);
}

}  // namespace model

// ---- The manager -----------------------------------------------------------------------------

// One running download: asked to stop by `cancel_download`.
struct ModelManager::Download {
  // Atomic because cancel_download sets it on another thread while the transfer polls it without
  // the mutex.
  std::atomic<bool> cancelled{false};
};

ModelManager::ModelManager(AppHandle app, model::Options options, fs::path models_dir)
    : app_(std::move(app)), options_(std::move(options)), models_dir_(std::move(models_dir)) {}

// The copying thread uses a raw pointer to this object, so it is stopped and joined before any
// member is destroyed. It may have been joined already by wait_for_shipped_copy.
ModelManager::~ModelManager() {
  if (shipped_copy_.joinable()) {
    shipped_copy_.request_stop();
    shipped_copy_.join();
  }
}

Result<std::shared_ptr<ModelManager>> ModelManager::create(AppHandle app, model::Options options) {
  fs::path data_dir;
  // app_data_dir reports failure by throwing; it is turned into an error result here.
  try {
    data_dir = app.app_data_dir();
  } catch (const std::exception& e) {
    return Err(fmt::format("Failed to get app data dir: {}", e.what()));
  }
  const fs::path models_dir = data_dir / "models";
  std::error_code ec;
  if (!fs::exists(models_dir, ec)) {
    fs::create_directories(models_dir, ec);
    if (ec) return Err(ec.message());
  }
  auto manager = std::shared_ptr<ModelManager>(new ModelManager(std::move(app), std::move(options), models_dir));
  // The order matters: the scan fills in the entries that the catalog creates, and the choice
  // reads the flags that the scan sets. The copying thread starts last, so it finds the catalog
  // complete.
  manager->build_catalog();
  manager->update_download_status();
  manager->choose_active_model();
  // Copying a shipped model can take a while: start-up does not wait for it.
  manager->shipped_copy_ =
      std::jthread([raw = manager.get()](std::stop_token stop) { raw->copy_shipped_models(stop); });
  return manager;
}

void ModelManager::build_catalog() {
  struct Row {
    const char* id;
    const char* name;
    const char* description;
    // Name on disk. It differs from server_file when the server holds an archive that is unpacked
    // into a directory.
    const char* filename;
    const char* server_file;
    std::uint64_t size_mb;
    bool is_directory;
    EngineType engine;
  };
  static const Row rows[] = {
      {"small", "Quillharbor Mini", "Fast and fairly accurate.", "ggml-small.bin", "ggml-small.bin", 244, false,
       EngineType::Whisper},
      {"medium", "Quillharbor Medium", "Good accuracy, medium speed", "whisper-medium-q4_1.bin",
       "whisper-medium-q4_1.bin", 491, false, EngineType::Whisper},
      {"turbo", "Quillharbor Turbo", "Optimized for speed while retaining accuracy.", "ggml-large-v3-turbo.bin",
       "ggml-large-v3-turbo.bin", 780, false, EngineType::Whisper},
      {"large", "Quillharbor Large", "Good accuracy, but slow.", "ggml-large-v3-q5_0.bin", "ggml-large-v3-q5_0.bin",
       1080, false, EngineType::Whisper},
      {"parakeet-tdt-0.6b-v3", "Quillharbor", "Fast and accurate", "parakeet-tdt-0.6b-v3-int8",
       "parakeet-v3-int8.tar.gz", 850, true, EngineType::Parakeet},
  };
  std::lock_guard lock(mutex_);
  for (const auto& r : rows) {
    ModelInfo info;
    info.id = r.id;
    info.name = r.name;
    info.description = r.description;
    info.filename = r.filename;
    // The slash is added here, so the store address is expected without one at its end.
    info.url = options_.store_url + "/" + r.server_file;
    info.size_mb = r.size_mb;
    info.is_directory = r.is_directory;
    info.engine_type = r.engine;
    available_models_.emplace(info.id, std::move(info));
  }
}

// Runs on its own thread. A shipped model that cannot be copied is logged and skipped, and the
// others are still tried.
void ModelManager::copy_shipped_models(std::stop_token stop) {
  bool copied = false;
  for (const char* name : kShippedModels) {
    const fs::path source = app_.resource_path(std::string("resources/models/") + name);
    const fs::path target = models_dir_ / name;
    const fs::path staging = with_suffix(models_dir_, name, ".copying");
    std::error_code ec;
    // A leftover from an interrupted run goes first, even when there turns out to be nothing to
    // copy.
    fs::remove(staging, ec);
    // Skips a model that was not shipped and one already in the models directory, so an existing
    // file is never overwritten.
    if (!fs::exists(source, ec) || fs::exists(target, ec)) continue;
    QH_DEBUG(kLogTarget, "Migrating bundled model {} to user directory", name);
    // Copied under another name and renamed, so that an interrupted copy never looks complete.
    std::ifstream in(source, std::ios::binary);
    std::ofstream out(staging, std::ios::binary | std::ios::trunc);
    // One mebibyte at a time, so that a stop request is noticed between blocks.
    std::vector<char> buffer(1 << 20);
    while (in && out && !stop.stop_requested()) {
      // The last read usually comes up short and sets the end and fail flags; gcount still tells
      // how many bytes to write before the loop ends.
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      out.write(buffer.data(), in.gcount());
    }
    // Reaching the end of the source is required, so a read error or a stop in the middle does not
    // pass for a finished copy.
    const bool complete = in.eof() && out.good() && !stop.stop_requested();
    out.close();
    if (complete) fs::rename(staging, target, ec);
    if (!complete || ec) {
      fs::remove(staging, ec);
      // A requested stop is no error and is not logged as one.
      if (!stop.stop_requested())
        QH_ERROR(kLogTarget, "Could not copy the bundled model {} to the models directory", name);
      continue;
    }
    QH_DEBUG(kLogTarget, "Successfully migrated {}", name);
    copied = true;
  }
  // The choice made at start-up may have found no model on disk, so it is repeated once a copy has
  // arrived.
  if (copied) {
    update_download_status();
    choose_active_model();
  }
}

void ModelManager::wait_for_shipped_copy() {
  // Joining leaves the thread object unjoinable, so a second call and the destructor skip it.
  if (shipped_copy_.joinable()) shipped_copy_.join();
}

void ModelManager::choose_active_model() {
  if (!settings::read_settings(app_).selected_model.empty()) return;
  // Held to the end of the method, settings update included, because chosen points into the
  // catalog.
  std::lock_guard lock(mutex_);
  const ModelInfo* chosen = nullptr;
  // Preferred models in this order; if neither is on disk, the first downloaded one in catalog
  // order is taken.
  for (const char* preferred : {"parakeet-tdt-0.6b-v3", "small"}) {
    auto it = available_models_.find(preferred);
    if (it != available_models_.end() && it->second.is_downloaded) {
      chosen = &it->second;
      break;
    }
  }
  if (!chosen) {
    for (const auto& [id, info] : available_models_) {
      if (info.is_downloaded) {
        chosen = &info;
        break;
      }
    }
  }
  if (!chosen) return;
  QH_DEBUG(kLogTarget, "Auto-selecting model: {} ({})", chosen->id, chosen->name);
  const std::string id = chosen->id;
  // Only an empty choice is replaced: a choice made meanwhile stays.
  auto written = settings::update_settings(app_, [&](settings::AppSettings& s) -> Result<void> {
    if (!s.selected_model.empty()) return Err("already chosen");
    s.selected_model = id;
    return {};
  });
  if (written) QH_DEBUG(kLogTarget, "Successfully auto-selected model: {}", id);
}

// The caller must hold mutex_, since running_ is read and the entry changed.
void ModelManager::scan_entry(ModelInfo& info) const {
  const fs::path complete = models_dir_ / info.filename;
  const fs::path partial = with_suffix(models_dir_, info.filename, ".partial");
  const bool running = running_.contains(info.id);
  std::error_code ec;
  // A running download may be filling its extraction directory right now.
  if (info.is_directory && !running) {
    const fs::path extracting = with_suffix(models_dir_, info.filename, ".extracting");
    if (fs::exists(extracting, ec)) {
      QH_DEBUG(kLogTarget, "Cleaning up interrupted extraction for model: {}", info.id);
      fs::remove_all(extracting, ec);
    }
  }
  // A plain file under the name of a directory model does not count as downloaded.
  info.is_downloaded = info.is_directory ? fs::is_directory(complete, ec) : fs::exists(complete, ec);
  const bool has_partial = fs::exists(partial, ec);
  // A partial file counts as downloading even when no transfer is running, for example after a
  // restart of the program.
  info.is_downloading = has_partial || running;
  // Reset first, so that a missing or unreadable partial file shows 0 and not an old size.
  info.partial_size = 0;
  if (has_partial) {
    const auto size = fs::file_size(partial, ec);
    if (!ec) info.partial_size = size;
  }
}

void ModelManager::update_download_status() {
  std::lock_guard lock(mutex_);
  for (auto& [id, info] : available_models_) scan_entry(info);
}

// Returns a copy, so the caller can go on without the lock while the entry changes.
std::optional<ModelInfo> ModelManager::get_model_info(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = available_models_.find(id);
  if (it == available_models_.end()) return std::nullopt;
  return it->second;
}

std::vector<ModelInfo> ModelManager::get_available_models() const {
  std::lock_guard lock(mutex_);
  std::vector<ModelInfo> out;
  out.reserve(available_models_.size());
  for (const auto& [id, info] : available_models_) out.push_back(info);
  return out;
}

Result<fs::path> ModelManager::get_model_path(const std::string& id) const {
  const auto info = get_model_info(id);
  if (!info) return Err("Model not found: " + id);
  if (!info->is_downloaded) return Err("Model not available: " + id);
  if (info->is_downloading) return Err("Model is currently downloading: " + id);
  const fs::path complete = models_dir_ / info->filename;
  const fs::path partial = with_suffix(models_dir_, info->filename, ".partial");
  // The flags date from the last scan, so the disk is asked again. A partial file beside the
  // complete model makes the answer an error.
  std::error_code ec;
  if (info->is_directory) {
    if (fs::is_directory(complete, ec) && !fs::exists(partial, ec)) return complete;
    return Err("Complete model directory not found: " + id);
  }
  if (fs::exists(complete, ec) && !fs::exists(partial, ec)) return complete;
  return Err("Complete model file not found: " + id);
}

// Asks a running transfer to stop and does not wait for it. The partial file stays, so a later
// download can resume. Cancelling a known model that is not being downloaded succeeds.
Status ModelManager::cancel_download(const std::string& id) {
  QH_DEBUG(kLogTarget, "ModelManager: cancel_download called for: {}", id);
  {
    // The block ends before the rescan, which takes the same mutex itself.
    std::lock_guard lock(mutex_);
    auto it = available_models_.find(id);
    if (it == available_models_.end()) return Err("Model not found: " + id);
    it->second.is_downloading = false;
    if (auto running = running_.find(id); running != running_.end()) running->second->cancelled = true;
  }
  update_download_status();
  QH_DEBUG(kLogTarget, "ModelManager: Download cancelled for: {}", id);
  return {};
}

// Removes the complete model and any partial file. Having just one of them is enough; it is an
// error when neither exists.
Status ModelManager::delete_model(const std::string& id) {
  QH_DEBUG(kLogTarget, "ModelManager: delete_model called for: {}", id);
  const auto info = get_model_info(id);
  if (!info) return Err("Model not found: " + id);
  const fs::path complete = models_dir_ / info->filename;
  const fs::path partial = with_suffix(models_dir_, info->filename, ".partial");
  QH_DEBUG(kLogTarget, "ModelManager: Found model info: {}", model::debug_form(*info));
  QH_DEBUG(kLogTarget, "ModelManager: Model path: {}", complete.string());
  QH_DEBUG(kLogTarget, "ModelManager: Partial path: {}", partial.string());
  std::error_code ec;
  bool removed = false;
  if (info->is_directory) {
    if (fs::is_directory(complete, ec)) {
      QH_DEBUG(kLogTarget, "ModelManager: Deleting model directory at: {}", complete.string());
      fs::remove_all(complete, ec);
      if (ec) return Err(ec.message());
      QH_DEBUG(kLogTarget, "ModelManager: Model directory deleted successfully");
      removed = true;
    }
  } else if (fs::exists(complete, ec)) {
    QH_DEBUG(kLogTarget, "ModelManager: Deleting model file at: {}", complete.string());
    fs::remove(complete, ec);
    if (ec) return Err(ec.message());
    QH_DEBUG(kLogTarget, "ModelManager: Model file deleted successfully");
    removed = true;
  }
  if (fs::exists(partial, ec)) {
    QH_DEBUG(kLogTarget, "ModelManager: Deleting partial file at: {}", partial.string());
    fs::remove(partial, ec);
    if (ec) return Err(ec.message());
    QH_DEBUG(kLogTarget, "ModelManager: Partial file deleted successfully");
  } else if (!removed) {
    return Err("No model files found to delete");
  }
  update_download_status();
  QH_DEBUG(kLogTarget, "ModelManager: Download status updated");
  return {};
}

// ---- Download --------------------------------------------------------------------------------

void ModelManager::emit(std::string_view event, const ojson& payload) const {
  try {
    app_.emit(event, payload);
  } catch (...) {
    // A failed emission is ignored.
  }
}

// Test and entry happen under one lock, so two calls for the same model cannot both start.
// Ownership is shared: the caller's pointer stays valid after the table entry is erased.
Result<std::shared_ptr<ModelManager::Download>> ModelManager::begin_download(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (running_.contains(id)) return Err("Model is already downloading: " + id);
  auto download = std::make_shared<Download>();
  running_.emplace(id, download);
  return download;
}

// Erasing an id that is gone does nothing, which lets download_model end early and its guard run
// afterwards.
void ModelManager::end_download(const std::string& id) {
  std::lock_guard lock(mutex_);
  running_.erase(id);
}

void ModelManager::set_downloading(const std::string& id, bool downloading) {
  std::lock_guard lock(mutex_);
  if (auto it = available_models_.find(id); it != available_models_.end()) it->second.is_downloading = downloading;
}

// A partial file that can be resumed keeps the model marked as downloading, the same rule as in
// scan_entry.
void ModelManager::settle_after_failure(const std::string& id, const fs::path& partial) {
  set_downloading(id, present(partial));
}

// Blocks until the model is installed or the attempt has failed. Registration comes before the
// file system is touched, so a second call for the same model is refused early.
Status ModelManager::download_model(const std::string& id) {
  const auto info = get_model_info(id);
  if (!info) return Err("Model not found: " + id);
  if (!info->url) return Err("No download URL for model");
  auto download = QH_TRY(begin_download(id));
  // Takes the download out of the table on each way out, the early returns of the macros below
  // included.
  struct Release {
    ModelManager* manager;
    const std::string& id;
    ~Release() { manager->end_download(id); }
  } release{this, id};

  const fs::path complete = models_dir_ / info->filename;
  const fs::path partial = with_suffix(models_dir_, info->filename, ".partial");
  std::error_code ec;
  // Already installed: only the leftover partial file has to go. The download is ended before the
  // rescan, which would otherwise still find it running and mark the model as downloading.
  if (fs::exists(complete, ec)) {
    fs::remove(partial, ec);
    end_download(id);
    update_download_status();
    return {};
  }

  set_downloading(id, true);
  QH_TRY_STATUS(transfer(*info, partial, *download));
  QH_TRY_STATUS(info->is_directory ? finish_directory(*info, partial, complete)
                                   : finish_file(*info, partial, complete));
  {
    // The entry is set by hand, since a rescan would still see this download in running_ and
    // report it as downloading.
    std::lock_guard lock(mutex_);
    auto& entry = available_models_.at(id);
    entry.is_downloaded = true;
    entry.is_downloading = false;
    entry.partial_size = 0;
  }
  // Sent after the entry has changed, so a listener that asks for the model at once sees it as
  // downloaded.
  emit("model-download-complete", id);
  QH_INFO(kLogTarget, "Successfully downloaded model {} to {}", id, complete.string());
  return {};
}

// Moves the server file into the partial file, resuming from its length. A server that answers a
// resumed request with the whole file, or a partial file that the server does not recognise,
// makes the transfer start again from the first byte.
Status ModelManager::transfer(const ModelInfo& info, const fs::path& partial, Download& download) {
  const std::string& id = info.id;
  // Permits a single fresh start per call, so a store that keeps giving unusable answers cannot
  // hold the loop.
  bool restarted = false;
  while (true) {
    std::uint64_t offset = 0;
    std::error_code ec;
    if (fs::exists(partial, ec)) {
      offset = fs::file_size(partial, ec);
      if (ec) {
        settle_after_failure(id, partial);
        return Err(ec.message());
      }
      QH_DEBUG(kLogTarget, "Resuming download of model {} from byte {}", id, offset);
    } else {
      QH_INFO(kLogTarget, "Starting fresh download of model {} from {}", id, *info.url);
    }

    auto client = http::Client::create(options_.client);
    if (!client) {
      settle_after_failure(id, partial);
      return Err(client.error());
    }
    http::Request request;
    request.url = *info.url;
    // A partial file of 1000 bytes holds bytes 0 to 999, so the request asks for "bytes=1000-". An
    // empty one sends no range.
    if (offset > 0) request.headers.emplace_back("Range", fmt::format("bytes={}-", offset));

    model::DownloadProgress progress{id, offset, 0, 0.0};
    // Stays 0 until a response arrives, which later tells a failed connection from a broken body.
    long status = 0;
    std::optional<std::string> range_total_header;
    std::optional<std::string> write_failure;
    bool mismatched_range = false;
    int fd = -1;
    auto report = [&] {
      // Without a known total the percentage stays 0 and no division takes place.
      progress.percentage =
          progress.total == 0 ? 0.0
                              : static_cast<double>(progress.downloaded) / static_cast<double>(progress.total) * 100.0;
      emit("model-download-progress", model::to_json(progress));
    };

    http::StreamHandlers handlers;
    handlers.on_response = [&](long code, const http::Headers& headers) {
      status = code;
      if (code < 200 || code > 299) {
        // Kept for the 416 case below, where it carries the length of the server file.
        range_total_header = header(headers, "content-range");
        return false;
      }
      std::uint64_t start = offset;
      // Status 200 to a range request means the body begins at byte 0; appending it to the partial
      // file would corrupt the model.
      if (offset > 0 && code == 200) {
        QH_INFO(kLogTarget, "The model store sent the whole file of model {}; starting again from zero", id);
        start = 0;
      } else if (offset > 0) {
        const auto range = header(headers, "content-range");
        // The part must begin exactly where the file ends. A header without a readable start
        // compares unequal and is refused too.
        if (!range || range_start(*range) != offset) {
          mismatched_range = true;
          return false;
        }
      }
      std::uint64_t length = 0;
      if (auto value = header(headers, "content-length")) {
        std::from_chars(value->data(), value->data() + value->size(), length);
      }
      progress.downloaded = start;
      // The length covers just this body: resuming at 1000 with 4000 bytes to come gives a total
      // of 5000. A fresh download without the header has total 0, and the size test at the end is
      // then skipped.
      progress.total = start + length;
      // Appends when resuming and otherwise empties the file, which also discards the old bytes
      // when the server sent everything.
      auto opened = open_file_nofollow(partial, start > 0 ? OpenMode::Append : OpenMode::Truncate, 0644);
      if (!opened) {
        write_failure = std::strerror(opened.error().code);
        return false;
      }
      fd = *opened;
      report();
      return true;
    };
    handlers.on_data = [&](std::string_view piece) {
      if (const int e = write_all(fd, piece); e != 0) {
        write_failure = std::strerror(e);
        return false;
      }
      progress.downloaded += piece.size();
      report();
      return true;
    };
    handlers.stop_requested = [&] { return download.cancelled.load(); };

    auto sent = client->stream(request, handlers);
    // Closed before the outcome is judged, since close can report a write error that came late. An
    // earlier write error takes precedence.
    if (fd >= 0) {
      if (const int e = close_file(fd); e != 0 && !write_failure) write_failure = std::strerror(e);
    }

    // Tested before the other outcomes, so that a cancelled transfer is reported as cancelled
    // whatever else went wrong with it.
    if (download.cancelled) {
      settle_after_failure(id, partial);
      return Err("Download cancelled: " + id);
    }
    if (write_failure) {
      settle_after_failure(id, partial);
      return Err(*write_failure);
    }
    if (mismatched_range && !restarted) {
      // The store answered with another part of the file than the one asked for.
      fs::remove(partial, ec);
      restarted = true;
      continue;
    }
    if (status == 416 && offset > 0) {
      // The partial file is as long as the server file, or longer: complete when the store's
      // length matches, otherwise the partial file is not of this file and is started again.
      const auto total = range_total_header ? range_total(*range_total_header) : std::nullopt;
      if (total && *total == offset) return {};
      if (!restarted) {
        fs::remove(partial, ec);
        restarted = true;
        continue;
      }
    }
    if (status != 0 && (status < 200 || status > 299)) {
      set_downloading(id, false);
      return Err("Failed to download model: HTTP " + http::status_text(status));
    }
    if (mismatched_range) {
      set_downloading(id, false);
      return Err("Failed to download model: the store sent another part of the file");
    }
    if (!sent) {
      // Before an answer the transfer never started; after it the body was cut or stalled.
      if (status == 0) {
        settle_after_failure(id, partial);
      } else {
        set_downloading(id, false);
      }
      return Err(sent.error());
    }
    // Catches a body that ended early without an error from the client: 4000 of 5000 bytes is a
    // failure, and the partial file stays for a later resume.
    if (progress.total != 0 && progress.downloaded != progress.total) {
      set_downloading(id, false);
      return Err(fmt::format("Failed to download model: received {} of {} bytes", progress.downloaded, progress.total));
    }
    return {};
  }
}

Status ModelManager::finish_file(const ModelInfo& info, const fs::path& partial, const fs::path& complete) {
  // A model that the engine would refuse never becomes the complete model; downloading the same
  // bytes again would not help, so the partial file goes too.
  if (info.engine_type == EngineType::Whisper) {
    if (auto checked = whisper::check_model_file(partial); !checked) {
      std::error_code ec;
      fs::remove(partial, ec);
      set_downloading(info.id, false);
      return Err("The downloaded model failed its checks: " + checked.error());
    }
  }
  std::error_code ec;
  // Both names lie in the models directory, so the final name appears in one step and never on a
  // half-written file.
  fs::rename(partial, complete, ec);
  if (ec) return Err(ec.message());
  return {};
}

Status ModelManager::finish_directory(const ModelInfo& info, const fs::path& partial, const fs::path& complete) {
  const std::string& id = info.id;
  emit("model-extraction-started", id);
  QH_DEBUG(kLogTarget, "Extracting archive for directory-based model: {}", id);
  const fs::path extracting = with_suffix(models_dir_, info.filename, ".extracting");
  std::error_code ec;
  // Remains of an earlier extraction would otherwise mix with the files of this archive.
  fs::remove_all(extracting, ec);
  fs::create_directories(extracting, ec);
  if (ec) return Err(ec.message());

  // Clears the extraction directory, tells listeners and passes the message back as the error. The
  // archive is not touched here; a caller that wants it gone removes it first.
  auto fail_extraction = [&](const std::string& message) -> Status {
    remove_all_quietly(extracting);
    ojson payload = ojson::object();
    payload["model_id"] = id;
    payload["error"] = message;
    emit("model-extraction-failed", payload);
    return Err(message);
  };
  model::ExtractLimits limits = options_.extract;
  // The tighter of the configured limit and a cap taken from the catalog size applies, so a small
  // model cannot unpack to the general maximum.
  limits.max_total_bytes = std::min(limits.max_total_bytes, model::unpacked_size_cap(info.size_mb));
  if (auto extracted = model::extract_archive_safely(partial, extracting, limits); !extracted) {
    return fail_extraction("Failed to extract archive safely: " + extracted.error());
  }

  std::vector<fs::path> directories;
  fs::directory_iterator it(extracting, ec);
  if (ec) return Err(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Separate from ec, so that a failed test of one entry does not end the walk.
    std::error_code kind;
    // is_directory follows links, so a link to a directory has to be excluded explicitly.
    if (it->is_directory(kind) && !it->is_symlink(kind)) directories.push_back(it->path());
  }
  // An archive may wrap the model in one top directory or hold its files directly. Exactly one
  // directory is taken as the model; with none or several, the extraction directory itself is.
  const fs::path unpacked = directories.size() == 1 ? directories.front() : extracting;
  if (auto checked = parakeet::check_model_directory(unpacked); !checked) {
    // The same bytes would fail again, so the archive is removed and the next download starts from
    // zero.
    fs::remove(partial, ec);
    set_downloading(id, false);
    return fail_extraction("The downloaded model failed its checks: " + checked.error());
  }
  // An old directory has to go first, because a rename does not replace one that has content.
  if (fs::exists(complete, ec)) {
    fs::remove_all(complete, ec);
    if (ec) return Err(ec.message());
  }
  fs::rename(unpacked, complete, ec);
  if (ec) return Err(ec.message());
  // If the extraction directory was itself the model, the rename has moved it and nothing is left
  // to remove.
  if (unpacked != extracting) remove_all_quietly(extracting);
  QH_DEBUG(kLogTarget, "Successfully extracted archive for model: {}", id);
  emit("model-extraction-completed", id);
  // The archive goes last: if the steps before it are interrupted, it is still there to be
  // unpacked again, and get_model_path refuses the model while it exists.
  fs::remove(partial, ec);
  return {};
}

}  // namespace qh
