/*
 * Keeps secrets in a map keyed by service and account, and lets a test lock the store, script
 * failures and count calls. An entry holds no secret itself: it carries its key and a reference to
 * the store, so the store must outlive it. A read or write counts itself, passes the lock, meets
 * any scripted fault and only then touches the map, all under the store's one mutex.
 */
#include "platform/sim/sim_credential_store.hpp"

namespace qh::platform::sim {

class SimCredentialEntry final : public CredentialEntry {
 public:
  SimCredentialEntry(SimCredentialStore& store, std::pair<std::string, std::string> key)
      : store_(store), key_(std::move(key)) {}

  std::expected<std::string, CredentialReadError> get_secret() override {
    std::unique_lock lock(store_.mutex_);
    ++store_.reads_;
    // A wait in here releases the mutex, so the fault and the secret are looked up afterwards and
    // reflect what the test changed meanwhile.
    if (!store_.pass_lock(lock)) return std::unexpected(CredentialReadError{false, "The collection is locked", true});
    if (store_.faults_.read) return std::unexpected(CredentialReadError{false, *store_.faults_.read});
    auto it = store_.secrets_.find(key_);
    if (it == store_.secrets_.end()) {
      return std::unexpected(CredentialReadError{true, "No matching entry found in secure storage"});
    }
    return it->second;
  }

  Status set_secret(const std::string& secret) override {
    std::unique_lock lock(store_.mutex_);
    ++store_.writes_;
    if (!store_.pass_lock(lock)) return Err("The collection is locked");
    if (store_.faults_.write) return Err(*store_.faults_.write);
    store_.secrets_[key_] = secret;
    return {};
  }

 private:
  SimCredentialStore& store_;
  std::pair<std::string, std::string> key_;
};

Result<std::unique_ptr<CredentialEntry>> SimCredentialStore::open_entry(const std::string& service,
                                                                        const std::string& account) {
  std::lock_guard lock(mutex_);
  ++opens_;
  // A failed open still counts in opens(). Whether a secret exists is not checked here; that shows
  // at get_secret.
  if (faults_.open) return Err(*faults_.open);
  return std::unique_ptr<CredentialEntry>(new SimCredentialEntry(*this, {service, account}));
}

std::optional<std::string> SimCredentialStore::peek(const std::string& service, const std::string& account) const {
  std::lock_guard lock(mutex_);
  auto it = secrets_.find({service, account});
  if (it == secrets_.end()) return std::nullopt;
  return it->second;
}

void SimCredentialStore::put(const std::string& service, const std::string& account, std::string secret) {
  std::lock_guard lock(mutex_);
  secrets_[{service, account}] = std::move(secret);
}

void SimCredentialStore::erase(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  secrets_.erase({service, account});
}

void SimCredentialStore::set_faults(Faults faults) {
  std::lock_guard lock(mutex_);
  faults_ = std::move(faults);
}

bool SimCredentialStore::pass_lock(std::unique_lock<std::mutex>& lock) {
  if (!locked_) return true;
  ++prompts_;
  ++standing_;
  // Wakes wait_for_prompts, which shares this condition variable and looks at standing_.
  answered_.notify_all();
  // Waiting for the answer count to move, not for the unlocked state, lets a dismissal end the
  // wait too. If answers_ is 3, the next answer makes it 4 and releases the calls that saw 3; a
  // later call sees 4 and needs a new answer.
  const auto seen = answers_;
  answered_.wait(lock, [&] { return answers_ != seen; });
  --standing_;
  return !locked_;
}

void SimCredentialStore::lock() {
  std::lock_guard lock(mutex_);
  locked_ = true;
}

void SimCredentialStore::answer_prompts(bool unlock) {
  std::lock_guard lock(mutex_);
  if (unlock) locked_ = false;
  ++answers_;
  answered_.notify_all();
}

int SimCredentialStore::prompts() const {
  std::lock_guard lock(mutex_);
  return prompts_;
}

int SimCredentialStore::prompts_standing() const {
  std::lock_guard lock(mutex_);
  return standing_;
}

bool SimCredentialStore::wait_for_prompts(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return answered_.wait_for(lock, limit, [&] { return standing_ >= count; });
}

int SimCredentialStore::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}
int SimCredentialStore::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}
int SimCredentialStore::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

}  // namespace qh::platform::sim
