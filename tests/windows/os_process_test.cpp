/*
 * Checks the process helpers and text conversions against Win32 or fixed expected values. Random
 * bytes are judged by statistics, since no exact value can be expected. The tests share no
 * fixture, but the thread name set in one stays on the running thread.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <set>
#include <string>

#include "core/os_process.hpp"
#include "core/thread.hpp"
#include "platform/windows/thread_description.hpp"
#include "platform/windows/wide.hpp"

namespace qh::platform {
namespace {

TEST(WindowsOsProcess, RandomBytesDifferFromCallToCallAndCoverTheBuffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::array<std::uint8_t, 32> bytes{};
    ASSERT_TRUE(os_random_bytes(bytes.data(), bytes.size()));
    seen.emplace(bytes.begin(), bytes.end());
  }
  // A repeated result, or a buffer left at its zeros in two rounds, would merge in the set and
  // lower the count.
  EXPECT_EQ(seen.size(), 8u);
  // The last bytes of a longer buffer are filled too.
  std::array<std::uint8_t, 4096> big{};
  ASSERT_TRUE(os_random_bytes(big.data(), big.size()));
  int zero_tail = 0;
  for (std::size_t i = big.size() - 64; i < big.size(); ++i) zero_tail += big[i] == 0;
  // Random data gives about 64/256 = 0.25 zero bytes here; an unfilled tail gives 64.
  EXPECT_LT(zero_tail, 16);
}

TEST(WindowsOsProcess, AffinityCountsTheProcessMask) {
  DWORD_PTR process_mask = 0, system_mask = 0;
  ASSERT_TRUE(::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask));
  EXPECT_EQ(affinity_cpu_count(), static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process_mask))));
  EXPECT_GE(usable_cpu_count(), 1u);
}

TEST(WindowsOsProcess, ThreadNameIsSetAndShortened) {
  set_current_thread_name("qh-a-very-long-thread-name");
  const auto description = windows::current_thread_description();
  ASSERT_TRUE(description);
  // The 26 characters are cut to the first 15.
  EXPECT_EQ(windows::narrow(*description), "qh-a-very-long-");
}

TEST(WindowsText, Utf8RoundTripsThroughUtf16) {
  // The explicit length 10 keeps what follows the embedded nul.
  for (const std::string& text : {std::string(), std::string("plain"), std::string("Grüße, 北京, emoji 🎙"),
                                  std::string("nul\0inside", 10)}) {
    const std::wstring wide = windows::widen(text);
    EXPECT_EQ(windows::narrow(wide), text);
  }
  // A round trip alone would miss matching mistakes in both directions.
  EXPECT_EQ(windows::widen("é"), std::wstring(L"\u00e9"));
}

TEST(WindowsText, ErrorTextNamesTheCode) {
  const std::string text = windows::error_text(ERROR_FILE_NOT_FOUND);
  EXPECT_NE(text.find("(error 2)"), std::string::npos) << text;
  // Failure codes of COM and WASAPI are given in hexadecimal.
  EXPECT_NE(windows::error_text(0x88890003u).find("error 0x88890003"), std::string::npos);
}

}  // namespace
}  // namespace qh::platform
