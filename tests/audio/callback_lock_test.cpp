// The microphone's data callback runs on the sound server's thread and must never lock. This test
// executable counts, per thread, every mutex lock taken through pthread_mutex_lock (which
// std::mutex uses), by providing that function itself and forwarding to the real one.

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "audio_toolkit/audio/recorder.hpp"

namespace {

thread_local long t_locks = 0;
using LockFn = int (*)(pthread_mutex_t*);
std::atomic<LockFn> g_real_lock{nullptr};

}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  LockFn real = g_real_lock.load(std::memory_order_acquire);
  if (real == nullptr) {
    real = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    g_real_lock.store(real, std::memory_order_release);
  }
  ++t_locks;
  return real(mutex);
}

namespace qh::audio_toolkit::audio {
namespace {

TEST(MicrophoneCallback, NeverLocksAndDropsWhatDoesNotFit) {
  {
    std::mutex probe;  // the counter sees std::mutex at all
    const long before = t_locks;
    probe.lock();
    probe.unlock();
    ASSERT_EQ(t_locks - before, 1);
  }
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto queue = std::make_shared<SpscBlockQueue<float>>(4800, 64);
  auto on_data = make_input_data_callback(running, queue, platform::audio::SampleFormat::F32, 2);
  const std::vector<float> stereo(960, 0.25f);  // 480 frames
  const auto bytes = std::as_bytes(std::span(stereo));

  const long before = t_locks;
  for (int i = 0; i < 20; ++i) on_data(bytes);
  EXPECT_EQ(t_locks - before, 0);

  std::vector<float> mono;
  int blocks = 0;
  for (; queue->pop(mono); ++blocks) {
  }
  EXPECT_EQ(blocks, 10);  // whole blocks of 480 mono samples, as they came
  EXPECT_EQ(mono.size(), 4800u);
  EXPECT_EQ(mono.front(), 0.25f);
  EXPECT_EQ(queue->take_dropped(), 10u * 480u);

  running->store(false);
  on_data(bytes);
  EXPECT_FALSE(queue->pop(mono));
}

}  // namespace
}  // namespace qh::audio_toolkit::audio
