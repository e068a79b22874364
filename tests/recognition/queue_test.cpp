/*
 * Tests the inference queue from the outside, with a small move-only job that counts its drops. A
 * fixture numbers the jobs in the order they are made and gives all jobs of a session one cancel
 * flag, so a test can tell by id which job came out and by flag which session was cancelled. Some
 * tests take jobs out themselves with next_job; others start the queue's worker thread, and those
 * that record from its callbacks wait on a promise before they read the results. A refused job has
 * still used up its id.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "managers/inference_queue.hpp"
#include "support/wait_until.hpp"

using namespace std::chrono_literals;
namespace iq = qh::inference_queue;

namespace {

// A job that records its drop (the clean-up of a real job removes its files).
struct TestJob {
  std::string session;
  std::chrono::nanoseconds span{0};
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  // Shared with the fixture and reset once this job is counted. A moved-from job holds a null
  // pointer here, so a job that passes through several moves is counted once, by its last holder.
  std::shared_ptr<std::atomic<int>> drops;
  int id = 0;

  TestJob(std::string s, std::chrono::nanoseconds sp, std::shared_ptr<std::atomic<bool>> f,
          std::shared_ptr<std::atomic<int>> d, int i)
      : session(std::move(s)), span(sp), flag(std::move(f)), drops(std::move(d)), id(i) {}
  // Declaring the move operations removes the copies, so a job has one owner at a time.
  TestJob(TestJob&& o) noexcept
      : session(std::move(o.session)), span(o.span), flag(std::move(o.flag)), drops(std::move(o.drops)), id(o.id) {}
  TestJob& operator=(TestJob&& o) noexcept {
    // The job being overwritten counts as dropped, so it must be released before its counter
    // pointer is replaced.
    release();
    session = std::move(o.session);
    span = o.span;
    flag = std::move(o.flag);
    drops = std::move(o.drops);
    id = o.id;
    return *this;
  }
  ~TestJob() { release(); }
  // Runs from both the destructor and move assignment; the reset makes a second call do nothing.
  void release() {
    if (drops) drops->fetch_add(1);
    drops.reset();
  }

  const std::string& session_id() const { return session; }
  std::chrono::nanoseconds queued_span() const { return span; }
  const std::shared_ptr<std::atomic<bool>>& cancel_flag() const { return flag; }
};

struct Fixture {
  std::shared_ptr<std::atomic<int>> drops = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> flag_a = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> flag_b = std::make_shared<std::atomic<bool>>(false);
  int next = 0;
  // Session "B" gets flag_b and any other name gets flag_a. The job shares the flag with the
  // fixture, so a test can set or read it after the job has moved into the queue.
  TestJob job(const char* session, std::chrono::nanoseconds span = 0ns) {
    return TestJob(session, span, std::string(session) == "B" ? flag_b : flag_a, drops, next++);
  }
};

// Writes full only when the job was accepted; after a refusal the caller's variable keeps its old
// value.
bool accepted(const iq::EnqueueResult<TestJob>& r, bool* full = nullptr) {
  if (const auto* a = std::get_if<iq::Accepted>(&r)) {
    if (full) *full = a->full;
    return true;
  }
  return false;
}

}  // namespace

TEST(InferenceQueue, EightJobsThenRefusedUntilOneIsTaken) {
  Fixture f;
  iq::InferenceQueue<TestJob> q;
  bool full = false;
  // Ids 0 to 7 go in. Each accept overwrites full, so the check below sees the answer to the
  // eighth.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(accepted(q.try_enqueue(f.job("A")), &full));
  EXPECT_TRUE(full);
  auto refused = q.try_enqueue(f.job("A"));
  ASSERT_FALSE(accepted(refused));
  EXPECT_EQ(std::get<iq::Refused<TestJob>>(refused).job.id, 8);  // the same job comes back
  auto taken = q.next_job();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id, 0);
  EXPECT_TRUE(accepted(q.try_enqueue(f.job("A")), &full));
  // Taking job 0 left seven waiting, so this accept brings the queue back to eight and reports
  // full again.
  EXPECT_TRUE(full);
}

struct SpanCase {
  const char* name;
  std::chrono::nanoseconds waiting;
  std::chrono::nanoseconds incoming;
  bool accepted;
  bool full;
};

// GoogleTest finds this overload by argument type and prints the case's name in messages instead
// of the struct's raw bytes.
inline void PrintTo(const SpanCase& c, std::ostream* os) { *os << c.name; }

class QueueAudioLimit : public ::testing::TestWithParam<SpanCase> {};

TEST_P(QueueAudioLimit, SixtySecondsOfPersistedAudio) {
  const auto& c = GetParam();
  Fixture f;
  iq::InferenceQueue<TestJob> q;
  // The first job is accepted even when it fills the limit by itself, as in the case that starts
  // with 60 s.
  ASSERT_TRUE(accepted(q.try_enqueue(f.job("A", c.waiting))));
  bool full = false;
  EXPECT_EQ(accepted(q.try_enqueue(f.job("A", c.incoming)), &full), c.accepted);
  // A refusal leaves full untouched, so there is nothing to compare in that case.
  if (c.accepted) {
    EXPECT_EQ(full, c.full);
  }
}

// The sums against the limit: 45 + 15 = 60 s is accepted and full, 45 + 15.5 = 60.5 s is refused,
// 60 + 0 stays at 60 s, and 59 s plus a negative span counted as zero stays at 59 s, below full.
INSTANTIATE_TEST_SUITE_P(Spans, QueueAudioLimit,
                         ::testing::Values(SpanCase{"exactly_sixty", 45s, 15s, true, true},
                                           SpanCase{"over_sixty", 45s, 15500ms, false, false},
                                           SpanCase{"in_memory_counts_zero", 60s, 0ns, true, true},
                                           SpanCase{"negative_span_counts_zero", 59s, -5s, true, false},
                                           SpanCase{"under", 10s, 10s, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InferenceQueue, CancelledJobIsRefused) {
  Fixture f;
  iq::InferenceQueue<TestJob> q;
  f.flag_a->store(true);
  EXPECT_FALSE(accepted(q.try_enqueue(f.job("A"))));
}

TEST(InferenceQueue, CancelSessionKeepsOthersInOrder) {
  Fixture f;
  iq::InferenceQueue<TestJob> q;
  ASSERT_TRUE(accepted(q.try_enqueue(f.job("A", 5s))));
  ASSERT_TRUE(accepted(q.try_enqueue(f.job("B", 7s))));
  ASSERT_TRUE(accepted(q.try_enqueue(f.job("A", 11s))));
  ASSERT_TRUE(accepted(q.try_enqueue(f.job("B", 13s))));
  // The baseline leaves out drops from before the cancel, so the difference is just the two A
  // jobs, ids 0 and 2.
  const int drops_before = f.drops->load();
  q.cancel_session_jobs("A");
  EXPECT_TRUE(f.flag_a->load());
  EXPECT_FALSE(f.flag_b->load());
  EXPECT_EQ(f.drops->load() - drops_before, 2);
  // The queue held 5 + 7 + 11 + 13 = 36 s; without A's 16 s, B's 7 + 13 remain.
  EXPECT_EQ(q.queued_audio(), 20s);
  EXPECT_EQ(q.next_job()->id, 1);
  EXPECT_EQ(q.next_job()->id, 3);
}

TEST(InferenceQueue, CancelMarksTheRunningJob) {
  Fixture f;
  iq::InferenceQueue<TestJob> q;
  ASSERT_TRUE(accepted(q.try_enqueue(f.job("B"))));
  // The job has left the queue and belongs to the test now, so the cancel can reach it only
  // through the shared flag.
  auto running = q.next_job();
  q.cancel_session_jobs("B");
  EXPECT_TRUE(running->flag->load());
}

TEST(InferenceQueue, WorkerRunsJobsInOrderAndRemovesCancelledOnes) {
  Fixture f;
  iq::InferenceQueue<TestJob> q;
  std::vector<int> processed;
  std::vector<int> removed;
  // Set after the third finished job. Ids 0, 2 and 4 reach the worker; 1 is cancelled out of the
  // queue and 3 is refused.
  std::promise<void> done;
  std::atomic<int> finished{0};
  std::promise<void> gate;
  auto gate_future = gate.get_future().share();
  q.start_worker({.process =
                      [&](TestJob&& job) {
                        // Holds the worker in job 0 until the gate opens, so it can't reach job 4
                        // before that job's flag is set.
                        if (job.id == 0) gate_future.wait();
                        processed.push_back(job.id);
                      },
                  .remove_files = [&](TestJob& job) { removed.push_back(job.id); },
                  .after_job =
                      [&] {
                        if (++finished == 3) done.set_value();
                      }});
  ASSERT_TRUE(accepted(q.try_enqueue(f.job("A"))));
  ASSERT_TRUE(accepted(q.try_enqueue(f.job("B"))));
  ASSERT_TRUE(accepted(q.try_enqueue(f.job("A"))));
  // Cancel B while it waits: it is removed from the queue, not handed to the worker.
  q.cancel_session_jobs("B");
  auto b2 = f.job("B");  // flag already set: refused
  EXPECT_FALSE(accepted(q.try_enqueue(std::move(b2))));
  // With the flag still set, the next B job would be refused as well. Job 1 has already left the
  // queue, so clearing the flag doesn't bring it back.
  f.flag_b->store(false);
  ASSERT_TRUE(accepted(q.try_enqueue(f.job("B"))));
  f.flag_b->store(true);  // cancelled while waiting: the worker only removes its files
  gate.set_value();
  ASSERT_EQ(done.get_future().wait_for(qh::test::patience(30s)), std::future_status::ready);
  // Joins the worker, so the two vectors can be read without a lock.
  q.shutdown();
  EXPECT_EQ(processed, (std::vector<int>{0, 2}));
  EXPECT_EQ(removed, (std::vector<int>{4}));
}

TEST(InferenceQueue, EscapingExceptionIsContainedAndTheWorkerGoesOn) {
  Fixture f;
  iq::InferenceQueue<TestJob> q;
  std::promise<void> done;
  std::vector<int> processed;
  q.start_worker({.process =
                      [&](TestJob&& job) {
                        processed.push_back(job.id);
                        // Thrown after the id is recorded and before done is set, so only job 1
                        // can complete the promise. An exception that left the thread function
                        // would end the whole test program.
                        if (job.id == 0) throw std::runtime_error("boom");
                        done.set_value();
                      },
                  .remove_files = {},
                  .after_job = {}});
  ASSERT_TRUE(accepted(q.try_enqueue(f.job("A"))));
  ASSERT_TRUE(accepted(q.try_enqueue(f.job("A"))));
  ASSERT_EQ(done.get_future().wait_for(qh::test::patience(30s)), std::future_status::ready);
  EXPECT_EQ(processed, (std::vector<int>{0, 1}));
}

TEST(InferenceQueue, ShutdownWakesTheWorkerAndRefusesEverything) {
  Fixture f;
  iq::InferenceQueue<TestJob> q;
  q.start_worker({.process = [](TestJob&&) {}, .remove_files = {}, .after_job = {}});
  std::this_thread::sleep_for(10ms);  // let the worker block in next_job (not required for the outcome)
  q.shutdown();                       // joins the worker blocked in next_job
  EXPECT_FALSE(accepted(q.try_enqueue(f.job("A"))));
  // After shutdown next_job returns empty at once; on a running queue with nothing waiting it
  // would block.
  EXPECT_FALSE(q.next_job().has_value());
  EXPECT_EQ(q.queued_audio(), 0ns);
  q.shutdown();  // a second call finds nothing to join
}

TEST(InferenceQueue, ShutdownDropsWaitingJobsAndCancelsThem) {
  Fixture f;
  iq::InferenceQueue<TestJob> q;
  ASSERT_TRUE(accepted(q.try_enqueue(f.job("A"))));
  ASSERT_TRUE(accepted(q.try_enqueue(f.job("B"))));
  const int before = f.drops->load();
  // No worker was started here, so shutdown itself has to drop the waiting jobs and set their
  // flags.
  q.shutdown();
  EXPECT_EQ(f.drops->load() - before, 2);
  EXPECT_TRUE(f.flag_a->load());
  EXPECT_TRUE(f.flag_b->load());
}

TEST(InferenceQueue, ShutdownFromInsideAJobDoesNotDeadlock) {
  Fixture f;
  auto q = std::make_unique<iq::InferenceQueue<TestJob>>();
  std::promise<void> done;
  auto* raw = q.get();
  q->start_worker({.process =
                       [&](TestJob&&) {
                         // This runs on the worker thread, which can't join itself. The promise is
                         // set only after shutdown has returned, so a deadlock shows up as a
                         // timeout below.
                         raw->shutdown();
                         done.set_value();
                       },
                   .remove_files = {},
                   .after_job = {}});
  ASSERT_TRUE(accepted(q->try_enqueue(f.job("A"))));
  ASSERT_EQ(done.get_future().wait_for(qh::test::patience(30s)), std::future_status::ready);
  // Destroys the queue while the promise and the pointer used by the callback still exist.
  q.reset();
}

TEST(InferenceQueue, PreviewRunsOnlyWhenNoWindowWaitsAndIsDiscardedByOne) {
  Fixture f;
  iq::InferenceQueue<TestJob> q;
  q.submit_preview(f.job("A"));  // id 0
  q.submit_preview(f.job("A"));  // id 1 replaces 0
  EXPECT_EQ(q.next_job()->id, 1);
  q.submit_preview(f.job("A"));                      // id 2
  ASSERT_TRUE(accepted(q.try_enqueue(f.job("A"))));  // id 3 discards the waiting preview
  EXPECT_EQ(q.next_job()->id, 3);
  q.submit_preview(f.job("A"));  // id 4
  q.cancel_session_jobs("A");
  // The cancel set the flag that all A jobs share. The next preview belongs to B and carries the
  // other flag.
  f.flag_a->store(false);
  q.submit_preview(f.job("B"));  // id 5
  EXPECT_EQ(q.next_job()->id, 5);
}
