#pragma once

// The application handle: what commands, callbacks and tasks hold to reach the shell, the
// registry of long-lived shared objects and the task runtime. Cheap to copy.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "core/channel.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/shell.hpp"

namespace qh {

// Shared objects registered once and looked up by type; they live until the process ends.
class StateRegistry {
 public:
  // False when an object of this type is already registered (the first one stays).
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    std::lock_guard lock(mutex_);
    const bool added =
        objects_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(object))).second;
    if (added) order_.push_back(typeid(T));
    return added;
  }
  // The registered types, in the order in which they were registered.
  std::vector<std::type_index> registration_order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  // Drops every registered object (objects that hold an application handle keep the registry
  // alive, so the end of the process, or of a test application, breaks that cycle here).
  void clear() {
    std::unordered_map<std::type_index, std::shared_ptr<void>> objects;
    {
      std::lock_guard lock(mutex_);
      objects.swap(objects_);
    }
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
  std::vector<std::type_index> order_;
};

class AppHandle {
 public:
  AppHandle() = default;
  AppHandle(std::shared_ptr<platform::Shell> shell, std::shared_ptr<rt::Runtime> runtime);

  explicit operator bool() const { return static_cast<bool>(core_); }

  platform::Shell& shell() const { return *core_->shell; }
  rt::Runtime& runtime() const { return *core_->runtime; }

  template <class T>
  bool manage(std::shared_ptr<T> object) const {
    return core_->registry.manage<T>(std::move(object));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return core_->registry.get<T>();
  }

  void emit(std::string_view event, const ojson& payload) const;
  void emit_to(std::string_view label, std::string_view event, const ojson& payload) const;

  void post_to_main(std::function<void()> fn) const;
  bool on_main_thread() const;

  // Runs `fn` on the main thread and waits for its answer. Runs it directly when already on the
  // main thread. Fails with "Timed out waiting for the main thread" or, when the loop dropped the
  // closure, "The main thread is no longer running".
  template <class F>
  auto run_on_main(F&& fn, std::chrono::milliseconds timeout) const -> Result<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    if (on_main_thread()) {
      if constexpr (std::is_void_v<R>) {
        fn();
        return {};
      } else {
        return fn();
      }
    }
    using Slot = std::conditional_t<std::is_void_v<R>, bool, R>;
    auto [tx, rx] = oneshot<Slot>();
    auto sender = std::make_shared<OneShotSender<Slot>>(std::move(tx));
    // The closure holds the only sender: dropped unrun (the loop has stopped), it tells the
    // receiver at once.
    post_to_main([sender = std::move(sender), f = std::forward<F>(fn)]() mutable {
      if constexpr (std::is_void_v<R>) {
        f();
        sender->send(true);
      } else {
        sender->send(f());
      }
    });
    auto answer = rx.wait_for(timeout);
    if (!answer) {
      return Err(answer.error() == RecvError::Timeout ? "Timed out waiting for the main thread"
                                                      : "The main thread is no longer running");
    }
    if constexpr (std::is_void_v<R>) {
      return {};
    } else {
      return std::move(*answer);
    }
  }

  std::vector<std::type_index> registration_order() const { return core_->registry.registration_order(); }

  // Releases every registered shared object and the shell's handlers (which hold handles of their
  // own); only for the very end of the application, after the event loop.
  void clear_state() const;

  std::shared_ptr<platform::Window> window(std::string_view label) const;
  std::filesystem::path app_data_dir() const;
  // A file shipped beside the executable, e.g. "resources/rec_start.wav".
  std::filesystem::path resource_path(std::string_view relative) const;

  void request_exit(int code) const;
  void request_termination() const;
  void request_restart() const;

 private:
  struct Core {
    std::shared_ptr<platform::Shell> shell;
    std::shared_ptr<rt::Runtime> runtime;
    StateRegistry registry;
  };
  std::shared_ptr<Core> core_;
};

}  // namespace qh
