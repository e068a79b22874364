#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "dictation/operation_cancel.hpp"
#include "managers/user_session.hpp"
#include "ports/dictation_services.hpp"
#include "support/fake_page.hpp"

namespace qh::test {
namespace {

// The paste targets of the desktop, as the dictation captures them, recording each release.
class RecordingPasteTargets final : public dictation::PasteTargets {
 public:
  void capture_paste_target(const Uuid&, bool, bool, std::function<void(bool)> on_answer) override {
    if (on_answer) on_answer(true);
  }
  void release_target_for_operation(const Uuid& operation_id) override {
    std::lock_guard lock(mutex_);
    released_.push_back(operation_id);
  }
  std::vector<Uuid> released() {
    std::lock_guard lock(mutex_);
    return released_;
  }

 private:
  std::mutex mutex_;
  std::vector<Uuid> released_;
};

// A cancelled or finished operation lets go of the paste target captured for it, through the same
// paste targets the dictation captured it with.
TEST(OperationCancel, TheEndOfAnOperationReleasesItsPasteTarget) {
  SimApp sim;
  auto targets = std::make_shared<RecordingPasteTargets>();
  sim.app().manage<dictation::PasteTargets>(targets);
  const OperationContext cancelled{"u1", 1, 1, Uuid::new_v4()};
  operation_cancel::cancel_operation(sim.app(), cancelled);
  EXPECT_EQ(targets->released(), std::vector<Uuid>{cancelled.operation_id});

  auto session = std::make_shared<UserSession>();
  const OperationContext streamed{"u1", 1, 2, Uuid::new_v4()};
  operation_cancel::finish_streamed_operation(sim.app(), *session, streamed);
  EXPECT_EQ(targets->released(), (std::vector<Uuid>{cancelled.operation_id, streamed.operation_id}));
}

}  // namespace
}  // namespace qh::test
