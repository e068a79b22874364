#pragma once

#include <filesystem>

#include <gtest/gtest.h>

namespace qh::test {

// Whether only the current user may open the file: mode 0600 on POSIX systems; on Windows an
// access list protected from its directory's whose every allowing entry names the user (or
// LocalSystem, which the system itself runs as).
::testing::AssertionResult only_the_owner_may_open(const std::filesystem::path& path);

// The same for a directory: mode 0700 on POSIX systems, the same access list on Windows.
::testing::AssertionResult only_the_owner_may_enter(const std::filesystem::path& path);

}  // namespace qh::test
