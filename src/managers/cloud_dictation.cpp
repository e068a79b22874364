/*
 * Keeps dictation audio, text and context in memory while they pass between the audio source, the
 * network work and a later retry. Incoming frames go to the live session if there is one,
 * otherwise to the clip buffer; taking a session or clip empties its slot, so the taker becomes
 * its owner. Starting either kind of dictation first cancels what was running. A failed upload
 * enters through store_pending and stays until it is discarded, expires or is pushed out by newer
 * ones.
 */
#include "managers/cloud_dictation.hpp"

#include <algorithm>
#include <cmath>

#include "core/log.hpp"
#include "managers/cloud_dictation_text.hpp"
#include "managers/cloud_live.hpp"
#include "managers/user_session.hpp"

namespace qh::cloud_dictation {
namespace {

constexpr std::string_view kLogTarget = "managers::cloud_dictation";

// Appends to a clip up to the clip limit; the rest is dropped.
void append_to_clip(std::vector<float>& clip, std::span<const float> samples) {
  // Keeps the unsigned subtraction below from wrapping round. With 28,799,900 samples held, a
  // frame of 480 adds only its first 100.
  if (clip.size() >= kClipLimit) return;
  const std::size_t n = std::min(kClipLimit - clip.size(), samples.size());
  clip.insert(clip.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

AudioChunk to_pcm16(std::span<const float> samples) {
  AudioChunk out;
  out.reserve(samples.size());
  for (float s : samples) out.push_back(pcm16_sample(s));
  return out;
}

bool CloudDictationManager::expired(Clock::steady_time created_at, std::chrono::seconds lifetime) const {
  // An entry aged exactly its lifetime still counts; it expires only beyond that. The steady clock
  // keeps changes to the system time from shortening or extending the wait.
  return clock_.steady_now() - created_at > lifetime;
}

bool CloudDictationManager::push_audio(std::span<const float> samples) {
  {
    std::lock_guard lock(live_mutex_);
    if (live_) {
      // Read once, so that storing the frame and the value returned agree even if the task
      // connects in between. A session without a task does not count as connecting.
      const bool connecting = live_->task && !live_->task->connected();
      if (connecting) {
        append_to_clip(live_->fallback_clip, samples);
      } else if (live_->fallback_clip.capacity() > 0) {
        // Swapping with an empty vector frees the memory, where clear() would keep the capacity.
        // The capacity test above makes this happen once and not on each frame.
        std::vector<float>().swap(live_->fallback_clip);
      }
      // Once the live task has ended nobody takes the audio any more: the caller keeps it, unless
      // the fallback clip holds it.
      if (!live_->audio || live_->audio->closed()) return connecting;
      // A frame the channel does not take is still claimed while connecting, because the fallback
      // clip already has it. Once connected, false leaves the frame with the caller.
      if (!samples.empty()) return live_->audio->try_send(to_pcm16(samples)) || connecting;
      return true;
    }
  }
  std::lock_guard lock(clip_mutex_);
  if (!clip_) return false;
  append_to_clip(*clip_, samples);
  return true;
}

bool CloudDictationManager::is_capturing() {
  {
    std::lock_guard lock(live_mutex_);
    // A filled live slot is enough here, even when its task has ended and push_audio already hands
    // frames back.
    if (live_) return true;
  }
  std::lock_guard lock(clip_mutex_);
  return clip_.has_value();
}

void CloudDictationManager::begin_clip_capture(DictationContext context) {
  // Has to come before the context is stored, since it resets context_ too. The clip slot is
  // filled last, so push_audio starts collecting only when the context is in place.
  cancel_session();
  {
    std::lock_guard lock(last_mutex_);
    last_.reset();
    context_ = std::move(context);
  }
  std::vector<float> buffer;
  // Allocated before clip_mutex_ is taken, so that push_audio does not wait for it.
  buffer.reserve(kClipInitialCapacity);
  std::lock_guard lock(clip_mutex_);
  clip_ = std::move(buffer);
}

std::optional<std::pair<std::vector<float>, DictationContext>> CloudDictationManager::take_clip() {
  std::optional<std::vector<float>> samples;
  {
    std::lock_guard lock(clip_mutex_);
    // The swap leaves the slot empty: push_audio stops collecting at once, and a second call gets
    // nullopt.
    samples.swap(clip_);
  }
  if (!samples) return std::nullopt;
  std::optional<DictationContext> context;
  {
    std::lock_guard lock(last_mutex_);
    context.swap(context_);
  }
  return std::make_pair(std::move(*samples), context.value_or(DictationContext{}));
}

void CloudDictationManager::start_live(LiveSession session) {
  cancel_session();
  clear_last_dictation();
  std::lock_guard lock(live_mutex_);
  live_ = std::move(session);
}

std::optional<LiveSession> CloudDictationManager::take_live_session() {
  std::lock_guard lock(live_mutex_);
  std::optional<LiveSession> out;
  // Moving from an optional would leave it engaged, so the slot is swapped out instead. Unlike
  // stop_live_session, this neither closes the audio nor aborts the task; that passes to the
  // caller.
  out.swap(live_);
  return out;
}

void CloudDictationManager::stop_live_session() {
  std::lock_guard lock(live_mutex_);
  if (!live_) return;
  if (live_->audio) live_->audio->close();
  live_->audio.reset();
  // Runs with live_mutex_ held, so the callback must not call back into the live methods of this
  // manager: the mutex is not recursive.
  if (live_->abort) live_->abort();
  live_.reset();
}

bool CloudDictationManager::is_live_active() {
  std::lock_guard lock(live_mutex_);
  return live_.has_value();
}

void CloudDictationManager::cancel_session() {
  stop_live_session();
  {
    std::lock_guard lock(clip_mutex_);
    clip_.reset();
  }
  std::lock_guard lock(last_mutex_);
  context_.reset();
}

bool CloudDictationManager::has_selected_text_context() {
  std::lock_guard lock(last_mutex_);
  return context_ && context_->selected_text.has_value();
}

void CloudDictationManager::remember_last_dictation(const std::string& user_id, const std::string& cleaned,
                                                    const std::string& raw) {
  std::lock_guard lock(last_mutex_);
  // With no raw text, or none that differs from the cleaned text, there is nothing to go back to.
  // The older entry goes as well, so that it is not taken for this dictation.
  if (trimmed(raw).empty() || trimmed(raw) == trimmed(cleaned)) {
    last_.reset();
    return;
  }
  last_ = LastCloudDictation{cleaned, raw, user_id, clock_.steady_now()};
}

bool CloudDictationManager::has_recent_dictation_for_user(const std::optional<std::string>& user_id) {
  std::lock_guard lock(last_mutex_);
  if (last_ && expired(last_->created_at, kLastDictationLifetime)) {
    last_.reset();
    return false;
  }
  return last_ && user_id && *user_id == last_->user_id;
}

std::optional<settings::LastCloudDictation> CloudDictationManager::take_last_dictation_for_raw(
    const std::string& user_id) {
  std::lock_guard lock(last_mutex_);
  if (!last_) return std::nullopt;
  if (expired(last_->created_at, kLastDictationLifetime)) {
    last_.reset();
    return std::nullopt;
  }
  // Another user's entry is refused but stays in place for its owner until it expires.
  if (last_->user_id != user_id) return std::nullopt;
  settings::LastCloudDictation out{std::move(last_->cleaned_text), std::move(last_->raw_text),
                                   std::move(last_->user_id)};
  last_.reset();
  return out;
}

void CloudDictationManager::clear_last_dictation() {
  std::lock_guard lock(last_mutex_);
  last_.reset();
}

// The caller must hold pending_mutex_.
void CloudDictationManager::drop_expired_pending_locked() {
  std::erase_if(pending_,
                [&](const cloud_dictation::PendingDictation& p) { return expired(p.created_at, kPendingLifetime); });
}

std::size_t CloudDictationManager::store_pending(cloud_dictation::PendingDictation pending) {
  // Declared before the lock, so it is destroyed after the unlock and freeing large clips does not
  // hold up other threads.
  std::deque<cloud_dictation::PendingDictation> dropped;
  std::lock_guard lock(pending_mutex_);
  drop_expired_pending_locked();
  pending.id = next_pending_id_++;
  pending_.push_back(std::move(pending));
  std::size_t bytes = 0;
  for (const auto& p : pending_) bytes += p.wav.size();
  // The newest clip stays even if it alone exceeds the byte limit. Three clips of 57.6 MB make
  // 172.8 MB, above the limit of about 167.8 MB, so the oldest goes and 115.2 MB remain.
  while (pending_.size() > 1 && (pending_.size() > kPendingClipLimit || bytes > kPendingBytesLimit)) {
    bytes -= pending_.front().wav.size();
    dropped.push_back(std::move(pending_.front()));
    pending_.pop_front();
  }
  if (!dropped.empty()) {
    QH_WARN(kLogTarget, "Too many recordings held for a retry: the oldest {} discarded ({} held)", dropped.size(),
            pending_.size());
  }
  return dropped.size();
}

void CloudDictationManager::discard_pending() {
  std::deque<cloud_dictation::PendingDictation> dropped;
  std::lock_guard lock(pending_mutex_);
  dropped.swap(pending_);
}

bool CloudDictationManager::has_pending_retry(const std::string& user_id) {
  std::lock_guard lock(pending_mutex_);
  drop_expired_pending_locked();
  return std::any_of(pending_.begin(), pending_.end(),
                     [&](const cloud_dictation::PendingDictation& p) { return p.user_id == user_id; });
}

std::optional<cloud_dictation::PendingDictation> CloudDictationManager::copy_pending(const std::string& user_id) {
  std::lock_guard lock(pending_mutex_);
  drop_expired_pending_locked();
  for (const auto& p : pending_) {
    // Clips are appended at the back, so the first match is the user's oldest. It stays held
    // during the retry, and a failed retry loses nothing.
    if (p.user_id == user_id) return p;
  }
  return std::nullopt;
}

void CloudDictationManager::discard_pending_clip(std::uint64_t id) {
  std::lock_guard lock(pending_mutex_);
  // Matching by id and not by position matters because the queue may have changed since
  // copy_pending. An id that is already gone is ignored.
  std::erase_if(pending_, [&](const cloud_dictation::PendingDictation& p) { return p.id == id; });
}

}  // namespace qh::cloud_dictation
