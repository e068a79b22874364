#pragma once

// Channels and one-shot replies: the only way workers are reached. Every wait has a time-out
// variant so that a stuck peer cannot block its caller for ever.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qh {

enum class RecvError { Timeout, Closed };

// Multi-producer, multi-consumer queue. `capacity` 0 means unbounded.
template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}

  // False when the channel is closed or (bounded) full.
  bool try_send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || (capacity_ && queue_.size() >= capacity_)) return false;
      queue_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }
  // Waits for room in a bounded channel; false when closed.
  bool send(T value) {
    {
      std::unique_lock lock(mutex_);
      space_cv_.wait(lock, [&] { return closed_ || !capacity_ || queue_.size() < capacity_; });
      if (closed_) return false;
      queue_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }
  // Blocks until a value arrives; nullopt once closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    return pop_locked();
  }
  std::expected<T, RecvError> recv_for(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return closed_ || !queue_.empty(); })) {
      return std::unexpected(RecvError::Timeout);
    }
    auto v = pop_locked();
    if (!v) return std::unexpected(RecvError::Closed);
    return std::move(*v);
  }
  std::optional<T> try_recv() {
    std::lock_guard lock(mutex_);
    return pop_locked();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
    space_cv_.notify_all();
  }
  // Drops every queued item (destroyed outside the lock).
  void clear() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(queue_);
    }
    space_cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  std::optional<T> pop_locked() {
    if (queue_.empty()) return std::nullopt;
    T v = std::move(queue_.front());
    queue_.pop_front();
    space_cv_.notify_one();
    return v;
  }

  size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable space_cv_;
  std::deque<T> queue_;
  bool closed_ = false;
};

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_gone = false;
};
}  // namespace detail

// The sending half of a one-shot reply. Dropping it without sending wakes the receiver with Closed.
template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    release();
    state_ = std::move(other.state_);
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { release(); }

  // Delivers the value; false when it was already sent.
  bool send(T value) {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      state_->sender_gone = true;
    }
    state_->cv.notify_all();
    state_.reset();
    return true;
  }

 private:
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
    }
    state_->cv.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}

  std::expected<T, RecvError> wait() {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->sender_gone; });
    return take_locked();
  }
  std::expected<T, RecvError> wait_for(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(state_->mutex);
    if (!state_->cv.wait_for(lock, timeout, [&] { return state_->sender_gone; })) {
      return std::unexpected(RecvError::Timeout);
    }
    return take_locked();
  }
  std::optional<T> try_take() {
    std::lock_guard lock(state_->mutex);
    auto r = take_locked();
    if (!r) return std::nullopt;
    return std::move(*r);
  }

 private:
  std::expected<T, RecvError> take_locked() {
    if (!state_->value) return std::unexpected(RecvError::Closed);
    T v = std::move(*state_->value);
    state_->value.reset();
    return v;
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace qh
