#include "platform/file_key_value_store.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/file_names.hpp"
#include "core/log.hpp"
#include "core/private_file.hpp"
#include "platform/page_bridge.hpp"

namespace qh::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "platform::file_key_value_store";

// How deep a store file's arrays and objects may nest. Copying, comparing and writing a value
// recurse, so a deeper file would overflow the stack of whoever reads it; it is refused while
// parsing and kept aside like any unreadable store. The stored values are small records, and
// nothing the pages can hand over nests deeper than the bridge's own bound.
constexpr std::size_t kMaxStoreDepth = page_bridge::MAX_MESSAGE_DEPTH;

// Changes that keep coming postpone the save by `save_delay` each, but never by more than this
// after the first change not yet on disk.
constexpr std::chrono::milliseconds kMaxSaveWait{1000};

// The store file's contents as one JSON object, or why they cannot be used. Only a regular file
// (or a link to one) is opened: a pipe or a device at the store's path would block the start-up
// or feed it for ever.
Result<json> read_store_file(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec) return std::unexpected(ec.message());
  if (!fs::is_regular_file(status)) return std::unexpected(std::string("not a regular file"));
  std::stringstream buf;
  {
    // Closed before the file may be moved aside: Windows does not rename a file that is open.
    std::ifstream in(path, std::ios::binary);
    buf << in.rdbuf();
    if (!in) return std::unexpected(std::string("cannot be read"));
  }
  auto parsed = json_strict::parse(buf.str(), {.refuse_duplicate_keys = false, .max_depth = kMaxStoreDepth});
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected(std::string("not a JSON object"));
  return std::move(*parsed);
}

bool is_plain_file_name(std::string_view name) {
#ifdef _WIN32
  // A backslash separates folders too, a colon names a drive or a file's alternate stream, and a
  // device's name names the device.
  if (name.find_first_of("\\:") != std::string_view::npos || is_windows_device_name(name)) return false;
#endif
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Writes `text` to `path` through a temporary file in the same directory and a rename.
Result<void> write_atomically(const fs::path& path, const std::string& text) {
  auto written = write_file_atomically(path, text);
  if (written) return {};
  const FileFault& f = written.error();
  const char* what = "cannot replace";
  switch (f.step) {
    case FileFault::Step::Open:
      what = "cannot create";
      break;
    case FileFault::Step::Write:
      what = "cannot write";
      break;
    case FileFault::Step::Sync:
      what = "cannot flush";
      break;
    default:
      break;
  }
  return std::unexpected(fmt::format("{} {}: {}", what, f.path.string(), f.reason()));
}

}  // namespace

class FileKeyValueStore final : public KeyValueStore {
 public:
  FileKeyValueStore(fs::path path, json contents, std::chrono::milliseconds save_delay)
      : path_(std::move(path)),
        contents_(std::move(contents)),
        save_delay_(save_delay),
        saver_([this](std::stop_token stop) { run_saver(stop); }) {}

  ~FileKeyValueStore() override {
    {
      // Under the lock, so the saver cannot miss the request between its check and its wait.
      std::lock_guard lock(mutex_);
      saver_.request_stop();
    }
    wake_.notify_all();
    saver_.join();
    (void)save();
  }

  std::optional<json> get(std::string_view key) const override {
    std::lock_guard lock(mutex_);
    auto it = contents_.find(key);
    if (it == contents_.end()) return std::nullopt;
    return *it;
  }

  void set(std::string_view key, json value) override {
    {
      std::lock_guard lock(mutex_);
      contents_[std::string(key)] = std::move(value);
      const auto now = std::chrono::steady_clock::now();
      if (!dirty_) first_unsaved_ = now;
      dirty_ = true;
      deadline_ = std::min(now + save_delay_, first_unsaved_ + kMaxSaveWait);
    }
    wake_.notify_all();
  }

  Result<void> save() override {
    // One writer at a time, and each writes the contents it took under the same lock, so an
    // older text never replaces a newer one.
    std::lock_guard write_lock(write_mutex_);
    std::string text;
    {
      std::lock_guard lock(mutex_);
      if (!dirty_) return {};
      // Invalid UTF-8 in a stored text is written with replacement characters: on the saver
      // thread an exception would end the process and lose every other value.
      text = contents_.dump(2, ' ', false, json::error_handler_t::replace);
      dirty_ = false;
    }
    auto written = write_atomically(path_, text);
    if (!written) {
      QH_ERROR(kLogTarget, "Failed to save {}: {}", path_.string(), written.error());
      std::lock_guard lock(mutex_);
      if (!dirty_) first_unsaved_ = std::chrono::steady_clock::now();
      dirty_ = true;  // try again after another delay, with the next change or save
      deadline_ =
          std::chrono::steady_clock::now() + std::max<std::chrono::milliseconds>(save_delay_, std::chrono::seconds(5));
    }
    return written;
  }

 private:
  void run_saver(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      if (!dirty_) {
        wake_.wait(lock, [&] { return dirty_ || stop.stop_requested(); });
        continue;
      }
      // Wait until no change has come for `save_delay_`.
      if (std::chrono::steady_clock::now() < deadline_) {
        wake_.wait_until(lock, deadline_);
        continue;
      }
      lock.unlock();
      (void)save();  // a failure is logged and tried again
      lock.lock();
    }
  }

  fs::path path_;
  mutable std::mutex mutex_;
  std::mutex write_mutex_;
  std::condition_variable wake_;
  json contents_;
  bool dirty_ = false;
  std::chrono::steady_clock::time_point first_unsaved_{};
  std::chrono::steady_clock::time_point deadline_{};
  std::chrono::milliseconds save_delay_;
  std::jthread saver_;  // last: started after every other member exists
};

FileKeyValueStores::FileKeyValueStores(fs::path directory, std::chrono::milliseconds save_delay)
    : directory_(std::move(directory)), save_delay_(save_delay) {}

FileKeyValueStores::~FileKeyValueStores() = default;

Result<std::shared_ptr<KeyValueStore>> FileKeyValueStores::open(std::string_view file_name) {
  if (!is_plain_file_name(file_name)) {
    return std::unexpected(fmt::format("Invalid store file name: {}", file_name));
  }
  std::lock_guard lock(mutex_);
  if (auto it = stores_.find(file_name); it != stores_.end()) return it->second;

  std::error_code ec;
  fs::create_directories(directory_, ec);
  if (ec) {
    return std::unexpected(fmt::format("Failed to open store {}: {}", file_name, ec.message()));
  }
  fs::path path = directory_ / std::string(file_name);
  json contents = json::object();
  if (fs::exists(fs::symlink_status(path, ec))) {
    auto read = read_store_file(path);
    if (!read) {
      // Keep what was there: a store we cannot read may still hold the user's settings.
      fs::path aside = path;
      aside += ".unreadable-" + utc_stamp();
      fs::rename(path, aside, ec);
      if (ec) {
        return std::unexpected(
            fmt::format("Failed to open store {}: the file cannot be read ({}) and "
                        "cannot be moved aside: {}",
                        file_name, read.error(), ec.message()));
      }
      QH_WARN(kLogTarget, "Store {} could not be read ({}); kept it as {} and started empty", path.string(),
              read.error(), aside.string());
    } else {
      contents = std::move(*read);
    }
  }
  auto store = std::make_shared<FileKeyValueStore>(path, std::move(contents), save_delay_);
  stores_.emplace(std::string(file_name), store);
  return std::shared_ptr<KeyValueStore>(store);
}

void FileKeyValueStores::flush() {
  std::lock_guard lock(mutex_);
  for (auto& [name, store] : stores_) (void)store->save();
}

}  // namespace qh::platform
