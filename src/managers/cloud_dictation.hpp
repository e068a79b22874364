#pragma once
// Cloud dictation's state between the start of a recording and the delivery of its text: the live
// session streaming audio to the live service, the clip buffer of a clip dictation, the last
// dictation whose cleaning changed the text (with the dictation context captured at the start),
// and a clip whose upload failed, held for a retry. Four slots, each behind its own mutex; no
// operation holds two of them at once. Nothing here reports an error: empty slots give none/false.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/channel.hpp"
#include "core/clock.hpp"
#include "managers/audio.hpp"
#include "managers/user_session.hpp"
#include "ports/settings_services.hpp"

namespace qh::cloud_dictation {

// Where the user was about to dictate when a clip dictation started (every field absent: the
// empty context).
struct DictationContext {
  std::optional<std::string> app_name;
  std::optional<std::string> field_kind;
  std::optional<std::string> before_cursor;
  std::optional<std::string> selected_text;
  std::optional<std::uint32_t> process_id;
  bool operator==(const DictationContext&) const = default;
};

using AudioChunk = std::vector<std::int16_t>;

class LiveTask;  // the live session task (its transcript state and its result)

// A running live session. The live session task owns the receiving end of `audio`; `abort` stops
// that task at once (its output is discarded).
struct LiveSession {
  std::string language;
  std::string mode;
  std::vector<std::string> custom_words;
  std::string token;
  std::function<void()> abort;
  std::shared_ptr<Channel<AudioChunk>> audio;  // none once the sender is dropped
  std::shared_ptr<LiveTask> task;
  // Until the task has connected, the recording is also kept here: a session that never connects
  // hands it to the clip route, so nothing said is lost. Emptied once the task is connected.
  std::vector<float> fallback_clip;
};

struct LastCloudDictation {
  std::string cleaned_text;
  std::string raw_text;
  std::string user_id;
  Clock::steady_time created_at;
};

// A clip whose upload failed, held (in memory only: it is patient audio) until it is retried,
// discarded or expired. It belongs to the user who recorded it.
struct PendingDictation {
  std::uint64_t id = 0;  // given by the manager
  std::string user_id;
  std::vector<std::uint8_t> wav;
  std::string language;
  std::string mode;
  DictationContext context;
  Clock::steady_time created_at;
};

inline constexpr std::size_t kClipInitialCapacity = 240'000;
inline constexpr std::size_t kClipLimit = 28'800'000;
inline constexpr std::chrono::seconds kLastDictationLifetime{300};
inline constexpr std::chrono::seconds kPendingLifetime{900};
// Held clips are patient audio kept in memory: at most this many, of at most this many WAV bytes
// together (a full-length clip is 57.6 MB). A new failure pushes out the oldest clips beyond them.
inline constexpr std::size_t kPendingClipLimit = 32;
inline constexpr std::size_t kPendingBytesLimit = std::size_t{160} << 20;

// One frame of float samples as signed 16-bit PCM: clamped to [-1, 1], scaled by 32767,
// truncated toward zero.
AudioChunk to_pcm16(std::span<const float> samples);

class CloudDictationManager final : public managers::audio::CloudAudioSink,
                                    public settings::CloudDictationService,
                                    public user_session::PendingDictation {
 public:
  explicit CloudDictationManager(Clock& clock = SystemClock::instance()) : clock_(clock) {}

  // True whenever a clip buffer or a live session whose task still takes audio exists (the frames
  // belong to cloud dictation, even when dropped), and while a live session that never connected
  // keeps its fallback clip; false when neither exists or a connected live task has ended, so that
  // the caller keeps the audio.
  bool push_audio(std::span<const float> samples) override;
  bool is_capturing() override;

  void begin_clip_capture(DictationContext context);
  std::optional<std::pair<std::vector<float>, DictationContext>> take_clip();

  // Fills the live slot (after `cancel_session`, forgetting the last dictation on the way; a held
  // clip stays). The live session task itself is started by its owner.
  void start_live(LiveSession session);
  std::optional<LiveSession> take_live_session();
  void stop_live_session();
  bool is_live_active();

  // Stops the live session, then drops the clip buffer, then the captured context. The last and
  // the pending dictation stay.
  void cancel_session();

  bool has_selected_text_context();
  void remember_last_dictation(const std::string& user_id, const std::string& cleaned, const std::string& raw);
  bool has_recent_dictation_for_user(const std::optional<std::string>& user_id);
  std::optional<settings::LastCloudDictation> take_last_dictation_for_raw(const std::string& user_id) override;
  void clear_last_dictation();

  // Held clips, oldest first. Expired clips are dropped when looked at. A new clip is always
  // held; the oldest clips go when the count or size limits would be passed (logged), and their
  // number is returned.
  // (The base class's name hides the record's inside this class: hence the qualified names.)
  std::size_t store_pending(cloud_dictation::PendingDictation pending);
  void discard_pending() override;
  // Whether `user_id` has a usable held clip (the retry hands out no other user's clip).
  bool has_pending_retry(const std::string& user_id);
  // A copy of the oldest usable clip of `user_id`; clips of other users are not handed out.
  std::optional<cloud_dictation::PendingDictation> copy_pending(const std::string& user_id);
  // Drops the held clip `id` (after its successful retry).
  void discard_pending_clip(std::uint64_t id);

 private:
  bool expired(Clock::steady_time created_at, std::chrono::seconds lifetime) const;

  Clock& clock_;
  std::mutex live_mutex_;
  std::optional<LiveSession> live_;
  std::mutex clip_mutex_;
  std::optional<std::vector<float>> clip_;
  std::mutex last_mutex_;
  std::optional<LastCloudDictation> last_;
  std::optional<DictationContext> context_;
  std::mutex pending_mutex_;
  std::deque<cloud_dictation::PendingDictation> pending_;
  std::uint64_t next_pending_id_ = 1;
  void drop_expired_pending_locked();
};

}  // namespace qh::cloud_dictation
