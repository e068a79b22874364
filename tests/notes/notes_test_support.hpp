#pragma once

// Helpers shared by the tests of the local notes: a private temporary folder and a master key
// source with a fixed key that counts how often it is asked.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "crypto.hpp"
#include "support/temp_dir.hpp"

namespace qh::notes_test {

using TempDir = test::TempDir;

class FixedKeySource final : public crypto::MasterKeySource {
 public:
  explicit FixedKeySource(crypto::Key key) : key_(key) {}
  Result<crypto::Key> get_master_key() override {
    ++calls;
    if (failure) return Err(*failure);
    return key_;
  }
  std::atomic<int> calls{0};
  std::optional<std::string> failure;

 private:
  crypto::Key key_;
};

inline crypto::Key counting_key() {
  crypto::Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

// Installs a fixed-key source for the life of the object and restores the previous one after.
class ScopedKeySource {
 public:
  explicit ScopedKeySource(crypto::Key key = counting_key())
      : source_(std::make_shared<FixedKeySource>(key)), previous_(crypto::set_master_key_source(source_)) {}
  ~ScopedKeySource() { crypto::set_master_key_source(previous_); }
  FixedKeySource& source() { return *source_; }

 private:
  std::shared_ptr<FixedKeySource> source_;
  std::shared_ptr<crypto::MasterKeySource> previous_;
};

}  // namespace qh::notes_test
