/*
 * Checks that captured log records carry the prefixed target and the formatted text.
 */
#include <gtest/gtest.h>

#include "core/log.hpp"

namespace qh {
namespace {

TEST(Log, RecordsCarryTheModuleTargetAndRespectTheLevel) {
  log::ScopedCapture capture;
  QH_INFO("managers::audio", "opened {} at {} Hz", "mic", 48000);
  // Info now lies below the threshold, so of the three messages only the first and the last are
  // recorded.
  log::set_level(spdlog::level::warn);
  QH_INFO("managers::audio", "hidden");
  QH_WARN("crypto", "crypto: {}", "shown");
  auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].target, "quillharbor_app_lib::managers::audio");
  EXPECT_EQ(records[0].message, "opened mic at 48000 Hz");
  EXPECT_EQ(records[1].level, spdlog::level::warn);
  EXPECT_FALSE(capture.sink().contains("hidden"));
}

}  // namespace
}  // namespace qh
