#pragma once
// A private session bus for one test process, and on it, when asked, a keyring daemon that offers
// the Secret Service. Both are started here and stopped (by their process ids) when the objects
// go; they also end with the test process.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "support/temp_dir.hpp"

namespace qh::test {

class PrivateKeyring {
 public:
  PrivateKeyring();
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  // Why the bus could not be had (the daemon is not installed, say); empty when it runs.
  const std::string& unavailable() const { return unavailable_; }
  const std::string& address() const { return address_; }
  // Makes the bus this process's session bus (DBUS_SESSION_BUS_ADDRESS).
  void enter() const;

  // Starts the keyring daemon (Secret Service only, its login keyring unlocked); an error text
  // when it did not register on the bus.
  std::string start_keyring(std::chrono::seconds limit = std::chrono::seconds(20));
  void stop_keyring();

  bool name_has_owner(const char* name) const;

  // Takes the system prompter's name on the bus: the keyring then shows its unlock prompts here,
  // and none is ever answered (a prompt left standing). `prompts_shown` counts them. An error text
  // or "".
  std::string start_silent_prompter();
  int prompts_shown() const;

 private:
  struct Prompter;
  std::shared_ptr<Prompter> prompter_;
  TempDir dir_{"qh-keyring-"};
  std::string unavailable_;
  std::string address_;
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
};

}  // namespace qh::test
