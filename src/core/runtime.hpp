#pragma once

// The asynchronous task runtime: a small pool for tasks (asynchronous commands, background work,
// C++20 coroutines through Boost.Asio) and a separate pool for blocking work.

#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>  // Asio 1.74 uses std::exchange without including it

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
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

  // Runs `work` (which may block: a request, a database, a hash) on the blocking pool. The
  // awaiting coroutine holds no thread meanwhile and resumes on its own executor with the result,
  // or with the exception `work` threw. The result type must be default-constructible.
  // Make the awaitable first and then await it (`auto w = blocking(...); co_await std::move(w);`):
  // GCC 12 destroys objects made inside a co_await expression twice (the lambda, its captures).
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> blocking(F work) {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_void_v<R>, "blocking work must produce a value");
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
        [pool = blocking_executor()](auto handler, F work) mutable {
          asio::post(pool, [handler = std::move(handler), work = std::move(work)]() mutable {
            std::exception_ptr failure;
            R result{};
            try {
              result = work();
            } catch (...) {
              failure = std::current_exception();
            }
            auto resume_on = asio::get_associated_executor(handler);
            asio::dispatch(resume_on, [handler = std::move(handler), failure, result = std::move(result)]() mutable {
              handler(failure, std::move(result));
            });
          });
        },
        asio::use_awaitable, std::move(work));
  }

  // Stops accepting work, joins the pools and destroys what was still waiting in them (a task
  // suspended on a timer, a queued handler), so the objects those hold are released now.
  void shutdown();

 private:
  // A thread pool whose pending work can be destroyed once its threads have ended. Without
  // that, a task that holds the runtime (through the app) and waits on a timer of the same pool
  // would keep both alive for ever.
  class Pool : public asio::thread_pool {
   public:
    using asio::thread_pool::thread_pool;
    void destroy_pending() { asio::execution_context::shutdown(); }
  };
  Pool tasks_;
  Pool blocking_;
};

// Suspends the calling coroutine for `d`.
asio::awaitable<void> sleep_for(std::chrono::nanoseconds d);

}  // namespace qh::rt
