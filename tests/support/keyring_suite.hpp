#pragma once
// A test suite that shares one private session bus and keyring daemon for the whole test process
// (libsecret keeps the first session bus it reaches for the life of the process).

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "support/private_keyring.hpp"

namespace qh::test {

class KeyringSuite : public ::testing::Test {
 protected:
  // Starts the bus, makes it this process's session bus, runs `before_keyring` and starts the
  // keyring; what is missing makes every test of the suite skip.
  static void start_session(const std::function<void()>& before_keyring = {}) {
    session = std::make_unique<PrivateKeyring>();
    skip_reason = session->unavailable();
    if (!skip_reason.empty()) return;
    session->enter();
    if (before_keyring) before_keyring();
    skip_reason = session->start_keyring();
  }
  static void end_session() { session.reset(); }

  void SetUp() override {
    if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
  }

  static inline std::string skip_reason;
  static inline std::unique_ptr<PrivateKeyring> session;
};

}  // namespace qh::test
