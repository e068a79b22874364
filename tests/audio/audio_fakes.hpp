/*
 * Provides in-memory doubles that record what audio capture hands to its neighbours and let a test
 * choose their answers. Plain fields are guarded by a mutex in each fake and the remaining state
 * is atomic, so a test can inspect or change it while another thread is calling in. A test that
 * touches a guarded field directly must take that fake's m first.
 */
#pragma once
// Stand-ins for the neighbours of audio capture: the chunked transcription, cloud dictation, the
// settings store, the user session and the companion.

#include <mutex>

#include "commands/audio.hpp"
#include "managers/audio.hpp"
#include "ports/companion_windows.hpp"

namespace qh::test::audio {

using qh::managers::audio::AudioSettings;
using qh::managers::audio::OperationToken;

class FakeChunked : public qh::managers::audio::ChunkedAudioSink {
 public:
  std::optional<std::string> add_microphone_audio(std::vector<float> samples, const OperationToken& token) override {
    std::lock_guard l(m);
    // Samples are counted even when mic_error is set, so a refused block still shows up in the
    // total.
    mic_samples += samples.size();
    tokens.push_back(token);
    return mic_error;
  }
  std::optional<std::string> add_mixed_audio(std::vector<float> samples, bool is_call_audio,
                                             const OperationToken& token) override {
    std::lock_guard l(m);
    // Audio that is not call audio leaves the count alone, but its token is still recorded.
    if (is_call_audio) call_samples += samples.size();
    tokens.push_back(token);
    return std::nullopt;
  }
  void pause_session(const OperationToken&) override {
    std::lock_guard l(m);
    ++pauses;
  }
  Status check_resume(const OperationToken&) override {
    std::lock_guard l(m);
    // An empty resume_refusal permits the resume; otherwise its text becomes the error.
    if (resume_refusal) return Err(*resume_refusal);
    return {};
  }
  void resume_session(const OperationToken&) override {
    std::lock_guard l(m);
    ++resumes;
  }
  std::size_t mic() {
    std::lock_guard l(m);
    return mic_samples;
  }
  std::size_t call() {
    std::lock_guard l(m);
    return call_samples;
  }

  std::mutex m;
  std::size_t mic_samples = 0;
  std::size_t call_samples = 0;
  std::vector<OperationToken> tokens;
  int pauses = 0;
  int resumes = 0;
  std::optional<std::string> resume_refusal;
  std::optional<std::string> mic_error;
};

class FakeCloud : public qh::managers::audio::CloudAudioSink {
 public:
  bool is_capturing() override { return capturing; }
  bool push_audio(std::span<const float> samples) override {
    // Returns false without counting while capturing is off, so taken holds only accepted samples.
    if (!capturing) return false;
    taken += samples.size();
    return true;
  }
  std::atomic<bool> capturing{false};
  std::atomic<std::size_t> taken{0};
};

class FakeSettings : public qh::managers::audio::AudioSettingsStore {
 public:
  AudioSettings read() override {
    std::lock_guard l(m);
    return value;
  }
  void write(const AudioSettings& s) override {
    std::lock_guard l(m);
    value = s;
    ++writes;
  }
  std::mutex m;
  AudioSettings value;
  int writes = 0;
};

class FakeSession : public qh::commands::AudioSessionView {
 public:
  bool has_current_user() override { return signed_in; }
  bool has_current_operation() override { return operation; }
  std::atomic<bool> signed_in{true};
  std::atomic<bool> operation{false};
};

// The companion's lock and rehearsal flag, and its refreshes counted; the rest of the windows as
// when none are registered.
class FakeCompanion : public qh::NoCompanionWindows {
 public:
  // The returned hold owns the lock on m, so the mutex stays taken until the caller drops the
  // hold. The flag is read under that lock. Asking for a second hold on the same thread before
  // then would deadlock.
  qh::CompanionHold hold_companion(const qh::AppHandle&) override {
    qh::CompanionHold hold{std::unique_lock(m)};
    hold.rehearsing = rehearsing_flag;
    return hold;
  }
  // Counts without taking m, so a refresh can be recorded while a hold is still alive.
  void refresh_companion(const qh::AppHandle&) override { ++refreshes; }
  std::mutex m;
  bool rehearsing_flag = false;
  std::atomic<int> refreshes{0};
};

}  // namespace qh::test::audio
