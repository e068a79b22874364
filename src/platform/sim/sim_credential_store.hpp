#pragma once

// In-memory credential store for tests. Failures can be scripted.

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

 private:
  friend class SimCredentialEntry;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> secrets_;
  Faults faults_;
  int opens_ = 0, reads_ = 0, writes_ = 0;
};

}  // namespace qh::platform::sim
