#pragma once

// In-memory credential store for tests. Failures can be scripted, and so can a locked store whose
// unlock prompt stands until the test answers it.

#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/credential_store.hpp"

namespace qh::platform::sim {

class SimCredentialStore final : public CredentialStore {
 public:
  struct Faults {
    std::optional<std::string> open;   // open_entry fails with this text
    std::optional<std::string> read;   // get_secret fails (not "not found") with this text
    std::optional<std::string> write;  // set_secret fails with this text
  };

  Result<std::unique_ptr<CredentialEntry>> open_entry(const std::string& service, const std::string& account) override;

  // Direct access for tests.
  std::optional<std::string> peek(const std::string& service, const std::string& account) const;
  void put(const std::string& service, const std::string& account, std::string secret);
  void erase(const std::string& service, const std::string& account);
  void set_faults(Faults faults);

  int opens() const;
  int reads() const;
  int writes() const;

  // Locks the store: from now on every read or write shows an unlock prompt of its own and waits
  // until the test answers. Unlocking lets the waiting calls go on; dismissing fails them as a
  // locked store does (no secret, not "not found") and the store stays locked.
  void lock();
  void answer_prompts(bool unlock);
  int prompts() const;           // prompts shown so far
  int prompts_standing() const;  // calls waiting on a prompt now
  // Waits until `count` calls wait on a prompt; false once `limit` has passed.
  bool wait_for_prompts(int count, std::chrono::milliseconds limit) const;

 private:
  friend class SimCredentialEntry;
  // With the lock held: true when the store is (or was just) unlocked, false when dismissed.
  bool pass_lock(std::unique_lock<std::mutex>& lock);

  bool locked_ = false;
  int prompts_ = 0, standing_ = 0;
  std::uint64_t answers_ = 0;
  mutable std::condition_variable answered_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> secrets_;
  Faults faults_;
  int opens_ = 0, reads_ = 0, writes_ = 0;
};

}  // namespace qh::platform::sim
