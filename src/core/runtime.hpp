#pragma once

// The asynchronous task runtime: a small pool for tasks (asynchronous commands, background work,
// C++20 coroutines through Boost.Asio) and a separate pool for blocking work.

#include <functional>
#include <memory>
#include <utility>  // Asio 1.74 uses std::exchange without including it

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qh::rt {

namespace asio = boost::asio;

class Runtime {
 public:
  explicit Runtime(unsigned task_threads = 0, unsigned blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::thread_pool::executor_type executor() { return tasks_.get_executor(); }
  asio::thread_pool::executor_type blocking_executor() { return blocking_.get_executor(); }

  void spawn(std::function<void()> task);
  void spawn_blocking(std::function<void()> work);

  template <class Awaitable>
  void co_spawn(Awaitable&& a) {
    asio::co_spawn(executor(), std::forward<Awaitable>(a), asio::detached);
  }

  // Stops accepting work and joins the pools.
  void shutdown();

 private:
  asio::thread_pool tasks_;
  asio::thread_pool blocking_;
};

// Suspends the calling coroutine for `d`.
asio::awaitable<void> sleep_for(std::chrono::nanoseconds d);

}  // namespace qh::rt
