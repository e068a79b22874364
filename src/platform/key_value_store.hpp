#pragma once
// The shell's key-value store facility: JSON values by key, kept in a file of the application data
// directory. Every open of one file name in the process reaches the same live store, so a value set
// by one caller is seen at once by the next reader. Each get and set is atomic; the store saves its
// file by itself shortly after the last change (within a bounded time even while changes keep
// coming), and a caller that must know a change is on disk saves it at once.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace qh::platform {

class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;

  // A copy of the value under `key`, or nothing.
  virtual std::optional<json> get(std::string_view key) const = 0;
  // Replaces the value under `key`.
  virtual void set(std::string_view key, json value) = 0;
  // Writes the changes not yet on disk now; the reason when the file cannot be written (the changes
  // stay held and are tried again).
  virtual Result<void> save() = 0;
};

// Opens stores by file name. Registered with the application's shared objects.
class KeyValueStores {
 public:
  virtual ~KeyValueStores() = default;

  virtual Result<std::shared_ptr<KeyValueStore>> open(std::string_view file_name) = 0;
};

}  // namespace qh::platform
