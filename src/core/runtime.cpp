/*
 * Feeds two thread pools, one for tasks and one for blocking work; posting returns without waiting
 * for the work to run. Shutdown, which the destructor also runs, ends both pools before destroying
 * what is left in them.
 */
#include "core/runtime.hpp"

#include "core/thread.hpp"

#include <algorithm>
#include <thread>

namespace qh::rt {

namespace {
unsigned default_task_threads() {
  // At least two, so that one long task never holds up the rest.
  return std::clamp(usable_cpu_count(), 2u, 4u);
}
}  // namespace

Runtime::Runtime(unsigned task_threads, unsigned blocking_threads)
    : tasks_(task_threads ? task_threads : default_task_threads()), blocking_(std::max(1u, blocking_threads)) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task) { asio::post(tasks_, std::move(task)); }

void Runtime::spawn_blocking(std::function<void()> work) { asio::post(blocking_, std::move(work)); }

void Runtime::shutdown() {
  // Both pools are told to stop before either is joined, and pending work is destroyed only once
  // no pool thread is running.
  tasks_.stop();
  blocking_.stop();
  tasks_.join();
  blocking_.join();
  tasks_.destroy_pending();
  blocking_.destroy_pending();
}

asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace qh::rt
