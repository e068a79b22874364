#pragma once
// Key-value stores kept as JSON files in one directory (the application data directory), usable by
// every shell backend. A store saves itself `save_delay` after the last change (at most a second
// after the first change not yet saved, however often changes come), by writing a
// temporary file beside the store file and renaming it over the store file, so a crash never
// leaves a half-written store. A store file that cannot be read as a JSON object (not a regular
// file, not JSON, or nested too deep to handle safely) is moved aside (".unreadable-<UTC time>")
// rather than overwritten.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "platform/key_value_store.hpp"

namespace qh::platform {

class FileKeyValueStore;

class FileKeyValueStores final : public KeyValueStores {
 public:
  explicit FileKeyValueStores(std::filesystem::path directory,
                              std::chrono::milliseconds save_delay = std::chrono::milliseconds(100));
  ~FileKeyValueStores() override;

  Result<std::shared_ptr<KeyValueStore>> open(std::string_view file_name) override;

  // Writes every store with unsaved changes now (used at exit and by tests).
  void flush();

  const std::filesystem::path& directory() const { return directory_; }

 private:
  std::filesystem::path directory_;
  std::chrono::milliseconds save_delay_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FileKeyValueStore>, std::less<>> stores_;
};

}  // namespace qh::platform
