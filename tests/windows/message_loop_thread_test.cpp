#include <windows.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/windows/message_loop_thread.hpp"

namespace qh::platform::windows {
namespace {

TEST(WindowsMessageLoopThread, CallsRunOnTheLoopThreadInOrder) {
  auto loop = MessageLoopThread::start("qh-test-loop");
  ASSERT_TRUE(loop) << loop.error();
  const DWORD caller = ::GetCurrentThreadId();
  const DWORD on_loop = (*loop)->call([] { return ::GetCurrentThreadId(); });
  EXPECT_NE(on_loop, caller);
  EXPECT_NE(on_loop, 0u);
  EXPECT_FALSE((*loop)->on_loop_thread());

  std::vector<int> order;  // written only on the loop thread
  for (int i = 0; i < 5; ++i) ASSERT_TRUE((*loop)->post([&order, i] { order.push_back(i); }));
  // A call queued after the posts runs after them.
  const auto seen = (*loop)->call([&order] { return order; });
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(WindowsMessageLoopThread, ACallHasLetGoOfItsCapturesWhenItReturns) {
  auto loop = MessageLoopThread::start("qh-test-loop");
  ASSERT_TRUE(loop) << loop.error();
  // A window's methods capture the window: once the call has returned, the caller's handle must be
  // the last one, so that dropping it destroys the window right there.
  auto token = std::make_shared<int>(41);
  std::weak_ptr<int> weak = token;
  const int seen = (*loop)->call([token = std::move(token)] { return *token + 1; });
  EXPECT_EQ(seen, 42);
  EXPECT_TRUE(weak.expired());
  std::weak_ptr<int> weak_status;
  {
    auto held = std::make_shared<int>(0);
    weak_status = held;
    const Status done = (*loop)->call([held = std::move(held)]() -> Status { return {}; });
    EXPECT_TRUE(done);
  }
  EXPECT_TRUE(weak_status.expired());
}

TEST(WindowsMessageLoopThread, ACallFromTheLoopThreadRunsAtOnce) {
  auto loop = MessageLoopThread::start("qh-test-loop");
  ASSERT_TRUE(loop) << loop.error();
  MessageLoopThread& l = **loop;
  // Waiting for the loop from inside it would never end; the nested call runs in place.
  const Result<int> nested = l.call([&l]() -> Result<int> {
    if (!l.on_loop_thread()) return Err("not on the loop thread");
    return l.call([]() -> Result<int> { return 7; });
  });
  ASSERT_TRUE(nested) << nested.error();
  EXPECT_EQ(*nested, 7);
}

TEST(WindowsMessageLoopThread, ClosuresRunWhileTheThreadIsInAModalLoop) {
  auto loop = MessageLoopThread::start("qh-test-loop");
  ASSERT_TRUE(loop) << loop.error();
  MessageLoopThread& l = **loop;
  // A nested message loop of the thread (as a popup menu or a window drag runs one) that only
  // dispatches: closures posted meanwhile still run inside it.
  std::promise<void> inside;
  auto entered = inside.get_future();
  l.post([&inside] {
    inside.set_value();
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      if (msg.message == WM_APP + 77) break;
      ::DispatchMessageW(&msg);
    }
  });
  entered.wait();
  const DWORD thread = l.call([] { return ::GetCurrentThreadId(); });
  EXPECT_NE(thread, 0u);
  ::PostThreadMessageW(thread, WM_APP + 77, 0, 0);
}

TEST(WindowsMessageLoopThread, ACallAfterTheLoopHasEndedFailsInsteadOfWaiting) {
  auto loop = MessageLoopThread::start("qh-test-loop");
  ASSERT_TRUE(loop) << loop.error();
  MessageLoopThread& l = **loop;
  const DWORD id = l.call([] {
    ::PostQuitMessage(0);
    return ::GetCurrentThreadId();
  });
  HANDLE thread = ::OpenThread(SYNCHRONIZE, FALSE, id);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(::WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);  // the loop's thread has ended
  ::CloseHandle(thread);
  const Status late = l.call([]() -> Status { return {}; });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "the window thread has ended");
  EXPECT_FALSE(l.post([] {}));
}

}  // namespace
}  // namespace qh::platform::windows
