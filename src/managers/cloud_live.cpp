/*
 * Runs one live dictation from ticket to final text and types words into the target application as
 * they arrive. The session loop takes audio from a channel, sends it to the live socket, or to
 * Soniox when that socket cannot be opened, and passes recognised text through a formatter to a
 * transcript state. That state, guarded by a mutex, types only what is new and stops once the
 * target changes or the wording no longer matches. The session's holder closes the audio before
 * waiting for the outcome, because the closed channel starts the orderly stop, and then asks which
 * suffix is still to be inserted.
 */
#include "managers/cloud_live.hpp"

#include <random>
#include <thread>

#include "audio_toolkit/unicode.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "managers/cloud_dictation_text.hpp"
#include "managers/cloud_sockets.hpp"

namespace qh::cloud_dictation {

namespace unicode = audio_toolkit::unicode;

namespace {

constexpr const char* kLogTarget = "managers::cloud_live";
constexpr const char* kLiveTicketPath = "/api/desktop/live-ticket";
// The longest idle wait of one pass of the session loop, and so roughly the delay before a newly
// arrived message is noticed.
constexpr std::chrono::milliseconds kPoll{10};

// One character of a UTF-8 text at `at`: its code point and length (an invalid byte counts as
// one replacement character).
std::pair<char32_t, std::size_t> char_at(std::string_view s, std::size_t at) {
  // `at` must be less than the text's size. The high bits of the first byte give the length: 110
  // means 2 bytes, 1110 means 3 and 11110 means 4.
  const auto b = static_cast<unsigned char>(s[at]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the text advances by one byte, so callers always move forward
  // and never read past the end.
  if (at + len > s.size()) return {unicode::replacement_character, 1};
  if (len == 1) return {b < 0x80 ? b : unicode::replacement_character, 1};
  // The mask removes the length bits: for "é" (C3 A9), C3 & 1F is 3, and 3 shifted by 6 with 29
  // added is E9.
  char32_t cp = b & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
  return {cp, len};
}

// These are the marks that may differ between two versions of a transcript without counting as a
// change of words. Other signs, such as "%" or "/", must match exactly.
bool is_transcript_punctuation(char32_t c) {
  switch (c) {
    case U'!':
    case U'"':
    case U'\'':
    case U',':
    case U'-':
    case U'.':
    case U':':
    case U';':
    case U'?':
    case U'\u2013':
    case U'\u2014':
    case U'\u2018':
    case U'\u2019':
    case U'\u201C':
    case U'\u201D':
      return true;
    default:
      return false;
  }
}

bool is_separator(char32_t c) { return unicode::is_white_space(c) || is_transcript_punctuation(c); }

// Returns a string because the lower case of one character can be several code points.
std::string lower_of(char32_t c) {
  std::string one;
  unicode::append_utf8(one, c);
  return unicode::to_lower(one);
}

// Skips separators from `at`; notes whether any were skipped and whether white space was among them.
std::size_t skip_separators(std::string_view s, std::size_t at, bool& skipped, bool& white) {
  skipped = white = false;
  while (at < s.size()) {
    auto [c, len] = char_at(s, at);
    if (!is_separator(c)) break;
    skipped = true;
    white = white || unicode::is_white_space(c);
    at += len;
  }
  return at;
}

}  // namespace

// Steps back one whole character at a time, so the view never ends inside a sequence. "Hello,
// world. " gives "Hello, world"; a text of separators alone gives an empty view.
std::string_view trim_trailing_separators(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_separator(char_at(text, start).first)) break;
    end = start;
  }
  return text.substr(0, end);
}

// Finds what must be typed after `inserted` to reach `latest`, ignoring case and punctuation
// changes in text already typed. An empty view means nothing is missing; none means the words
// differ, and typed text is not taken back. The result points into `latest`. Example: "Hello
// world." and "hello, world today" give " today".
std::optional<std::string_view> transcript_delta(std::string_view inserted, std::string_view latest) {
  if (inserted.empty()) return latest;
  if (latest.starts_with(inserted)) return latest.substr(inserted.size());
  const std::string_view core = trim_trailing_separators(inserted);
  // Typed text without a single word offers nothing to align by.
  if (core.empty()) return std::nullopt;
  bool ended_with_punctuation = false;
  {
    // Trailing white space is set aside first, so "world. " also counts as ending with
    // punctuation.
    const std::string_view t = unicode::trim_end_white_space(inserted);
    if (!t.empty()) {
      std::size_t start = t.size() - 1;
      while (start > 0 && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80) --start;
      ended_with_punctuation = is_transcript_punctuation(char_at(t, start).first);
    }
  }
  std::size_t ci = 0;
  std::size_t li = 0;
  while (ci < core.size()) {
    bool core_skipped = false, core_white = false, latest_skipped = false, latest_white = false;
    ci = skip_separators(core, ci, core_skipped, core_white);
    li = skip_separators(latest, li, latest_skipped, latest_white);
    // White space on one side needs some separator on the other, so "follow up" matches
    // "follow-up" but "some one" does not match "someone". Punctuation alone needs no partner:
    // "dont" matches "don't".
    if ((core_white && !latest_skipped) || (latest_white && !core_skipped)) return std::nullopt;
    // `latest` ran out before all typed words were matched, so it is shorter than what the target
    // already shows.
    if (li >= latest.size() || ci >= core.size()) return std::nullopt;
    auto [a, alen] = char_at(core, ci);
    auto [b, blen] = char_at(latest, li);
    if (a != b && lower_of(a) != lower_of(b)) return std::nullopt;
    ci += alen;
    li += blen;
  }
  std::size_t cut = li;
  // The target already shows a mark here, so the marks of `latest` at this place are skipped to
  // avoid doubling: "Hi." and "Hi, there" give " there".
  if (ended_with_punctuation) {
    while (cut < latest.size()) {
      auto [c, len] = char_at(latest, cut);
      if (!is_transcript_punctuation(c)) break;
      cut += len;
    }
    if (cut < latest.size()) {
      auto c = char_at(latest, cut).first;
      // The match ended inside a longer word. After "Art." the update "article" would add "icle"
      // behind the full stop, so it is refused.
      if (unicode::is_alphabetic(c) || unicode::is_numeric(c)) return std::nullopt;
    }
  }
  return latest.substr(cut);
}

// Takes the whole formatted text so far, not just the new part. Once the mode leaves Streaming,
// later calls do nothing. The lock is held while typing, so no other method sees text that was
// typed but not yet recorded.
void LiveTranscriptState::stream_partial(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (mode_ != LiveDeliveryMode::Streaming) return;
  const std::uint32_t front = target_.foreground_process ? target_.foreground_process() : 0;
  // Typing goes to whatever is in front, so this is checked before each piece, and even for a
  // repeated text. An unknown target, no foreground process or the application's own window all
  // end the streaming.
  if (!target_process_ || front == 0 || front == target_.own_process || front != *target_process_) {
    mode_ = LiveDeliveryMode::TargetLost;
    return;
  }
  if (text.empty() || text == streamed_) return;
  const auto delta = transcript_delta(streamed_, text);
  if (!delta) {
    mode_ = LiveDeliveryMode::Diverged;
    return;
  }
  if (delta->empty()) {
    // Only case or punctuation changed. Nothing is typed, but the new wording becomes the basis of
    // the next comparison, while `inserted_` keeps what was really typed.
    streamed_ = text;
    return;
  }
  const std::string piece(*delta);
  // A missing typing function counts as a failure. `streamed_` is not advanced, so
  // `unpasted_suffix` will still offer this piece.
  if (!target_.type || !target_.type(piece, kTypingLimit)) {
    mode_ = LiveDeliveryMode::PasteFailed;
    return;
  }
  inserted_ += piece;
  streamed_ = text;
}

// The order of the tests matters. A lost target wins even over identical text, while a diverged
// session whose final text equals the streamed one still counts as inserted. After a failed paste
// the suffix is computed as usual: streamed "The patient is" and final "The patient is stable"
// give " stable".
dictation::UnpastedSuffix LiveTranscriptState::unpasted_suffix(const std::string& final_transcript) {
  using K = dictation::UnpastedSuffix::Kind;
  std::lock_guard lock(mutex_);
  if (mode_ == LiveDeliveryMode::TargetLost) return {K::NotStreaming, {}};
  if (final_transcript.empty() || streamed_.empty()) return {K::NothingInserted, {}};
  if (final_transcript == streamed_) return {K::AlreadyInserted, {}};
  if (mode_ == LiveDeliveryMode::Diverged) return {K::NotStreaming, {}};
  const auto delta = transcript_delta(streamed_, final_transcript);
  if (!delta) return {K::NotStreaming, {}};
  if (delta->empty()) return {K::AlreadyInserted, {}};
  return {K::Suffix, std::string(*delta)};
}

std::string LiveTranscriptState::transcript() {
  std::lock_guard lock(mutex_);
  return inserted_;
}

// Extends the record of inserted text only; `streamed_` stays, so later suffixes are still
// measured from the last streamed text.
void LiveTranscriptState::append_transcript(const std::string& text) {
  std::lock_guard lock(mutex_);
  inserted_ += text;
}

LiveDeliveryMode LiveTranscriptState::delivery_mode() {
  std::lock_guard lock(mutex_);
  return mode_;
}

// The last formatted text treated as delivered; it can differ from `transcript()` in case and
// punctuation.
std::string LiveTranscriptState::streamed_text() {
  std::lock_guard lock(mutex_);
  return streamed_;
}

// `incremental` tells how the service reports text. Soniox finals are new text and go straight to
// the formatter; the live service's updates are compared with the tracker's words, which yields
// only the newly settled ones.
void apply_live_text(LiveTextContext& context, bool incremental, const LiveTextUpdate& update) {
  std::string piece;
  if (update.kind == LiveTextUpdate::Kind::Final) {
    context.pending_partial.clear();
    piece = incremental ? update.text : audio_toolkit::flush_live_words(context.tracker, update.text);
  } else if (incremental) {
    context.pending_partial = update.text;
  } else {
    piece = audio_toolkit::diff_live_words(context.tracker, update.text);
    std::string rest;
    // Words from `committed` on are not settled yet. They are kept so that the end of the session
    // can still add them: with "take two tablets" and one word committed, "two tablets" is
    // pending.
    for (std::size_t i = context.tracker.committed; i < context.tracker.words.size(); ++i) {
      if (!rest.empty()) rest.push_back(' ');
      rest += context.tracker.words[i];
    }
    context.pending_partial = std::move(rest);
  }
  if (piece.empty()) return;
  if (audio_toolkit::format_dictation(context.formatter, piece).empty()) return;
  // The state receives the formatter's entire output and works out the difference itself.
  if (context.state) context.state->stream_partial(context.formatter.output);
}

void LiveTask::finish(LiveOutcome outcome) {
  {
    std::lock_guard lock(mutex_);
    outcome_ = std::move(outcome);
  }
  cv_.notify_all();
}

// The condition covers an outcome set before the wait began as well as spurious wake-ups. The
// outcome is copied, so it can be waited for again; none means the limit passed first.
std::optional<LiveOutcome> LiveTask::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, limit, [&] { return outcome_.has_value(); })) return std::nullopt;
  return outcome_;
}

namespace {

// The live service's phase after "ready". Answers the error that ended it, if any.
std::optional<std::string> live_phase(const CloudHttp& http, const LiveInputs& inputs, const LiveTicket& first,
                                      const std::string& session_id, platform::WebSocket& socket,
                                      Channel<AudioChunk>& audio, LiveTextContext& context, const LiveTask& task) {
  std::minstd_rand pick(std::random_device{}());
  auto renew_at = std::chrono::steady_clock::now() + lease_renewal_delay(first.lease_expires_at, first.issued_at);
  // Empty while audio is still being sent. Once set, no more audio or renewals go out and the loop
  // only drains the socket.
  std::optional<std::chrono::steady_clock::time_point> stop_at;
  auto close_and_finish = [&] {
    (void)socket.close();
    return std::optional<std::string>();
  };
  while (true) {
    if (task.aborted()) return std::string("aborted");
    bool handled = false;
    // Each pass begins at a random one of the four sources and ends after the first that had work,
    // so steady audio cannot keep messages or the renewal waiting for good.
    const int start = static_cast<int>(pick() % 4);
    for (int k = 0; k < 4 && !handled; ++k) {
      switch ((start + k) % 4) {
        case 0: {  // audio
          if (stop_at) break;
          // The queue is tried before `closed()`, so chunks still waiting when the recording ends
          // are sent ahead of the stop message.
          if (auto chunk = audio.try_recv()) {
            if (auto sent = socket.send_binary(audio_message(*chunk)); !sent) return sent.error();
            handled = true;
          } else if (audio.closed()) {
            stop_at = std::chrono::steady_clock::now() + kStopDrainLimit;
            if (auto sent = socket.send_text(live_stop_message()); !sent) return sent.error();
            handled = true;
          }
          break;
        }
        case 1: {  // socket
          // A zero wait keeps a silent socket from holding up the audio.
          auto message = socket.next(std::chrono::milliseconds(0));
          if (!message) break;
          handled = true;
          using Kind = platform::WebSocketMessage::Kind;
          switch (message->kind) {
            case Kind::Text: {
              auto live = read_live_message(message->data);
              if (!live) break;
              if (live->kind == LiveMessage::Kind::Partial) {
                apply_live_text(context, false, {LiveTextUpdate::Kind::Partial, trimmed(live->text)});
              } else if (live->kind == LiveMessage::Kind::Final) {
                const std::string t = trimmed(live->text);
                // An empty final is skipped because applying it would clear the pending partial
                // and lose its words.
                if (!t.empty()) apply_live_text(context, false, {LiveTextUpdate::Kind::Final, t});
              } else if (live->kind == LiveMessage::Kind::End) {
                return close_and_finish();
              }
              break;
            }
            case Kind::Binary:
              break;
            case Kind::Close:
              // A close before the stop message cuts the dictation short and is an error;
              // afterwards it is a normal end.
              if (!stop_at) return websocket_close_text(CloseFrame{message->close_code, message->data});
              return close_and_finish();
            case Kind::End:
              // The connection vanished without a close frame: the text may be cut short.
              return websocket_close_text(std::nullopt);
            case Kind::Error:
              return message->data;
          }
          break;
        }
        case 2: {  // stop deadline
          // The service did not send "end" in time. This counts as a normal end, and the text
          // received so far is kept.
          if (stop_at && std::chrono::steady_clock::now() >= *stop_at) return close_and_finish();
          break;
        }
        case 3: {  // renewal
          if (stop_at || std::chrono::steady_clock::now() < renew_at) break;
          handled = true;
          // The renewal names the same session and the site that issued the first ticket. The
          // request blocks this loop, so no audio is sent until it returns.
          const json body = {{"kind", "renew"}, {"sessionId", session_id}, {"site", first.site}};
          auto renewed =
              http.post_record<LiveTicket>(kTicketTimeout, inputs.token, kLiveTicketPath, body, &decode_live_ticket);
          if (!renewed) {
            QH_WARN(kLogTarget, "Live lease renewal failed: {}", renewed.error());
            // A failed renewal does not end the session; it is tried again after `kRenewalRetry`.
            renew_at = std::chrono::steady_clock::now() + kRenewalRetry;
            break;
          }
          renew_at =
              std::chrono::steady_clock::now() + lease_renewal_delay(renewed->lease_expires_at, renewed->issued_at);
          if (auto sent = socket.send_text(live_renew_message(renewed->ticket)); !sent) return sent.error();
          break;
        }
      }
    }
    if (!handled) {
      // Nothing was ready: wait briefly for audio (the socket is checked again on the next pass).
      if (!stop_at) {
        if (auto chunk = audio.recv_for(kPoll)) {
          // The chunk has already left the channel, so it must be sent here or it would be lost.
          if (auto sent = socket.send_binary(audio_message(*chunk)); !sent) return sent.error();
        }
      } else {
        // With the audio finished there is no channel to wait on; the pause keeps the loop from
        // spinning.
        std::this_thread::sleep_for(kPoll);
      }
    }
  }
}

}  // namespace

// Soniox is used only if the live service never connected. A live session that breaks off later is
// not repeated there: its error is delivered together with the text recognised so far.
void run_live_session(const CloudHttp& http, LiveInputs inputs, std::shared_ptr<Channel<AudioChunk>> audio,
                      std::shared_ptr<LiveTask> task) {
  // However the task ends, its audio channel closes with it (later audio stays with the caller).
  struct CloseAudio {
    // The destructor runs on every return below, aborted ones included. The reference stays valid
    // because the `audio` parameter outlives this local.
    Channel<AudioChunk>& audio;
    ~CloseAudio() {
      audio.close();
      audio.clear();
    }
  } close_audio{*audio};
  LiveTextContext context;
  context.formatter = audio_toolkit::build_dictation_formatter(inputs.macros, inputs.custom_words);
  context.state = task->state();
  std::optional<std::string> error;
  bool live_done = false;

  // A language the live service has no code for skips the ticket request and goes straight to
  // Soniox.
  if (const auto code = audio_toolkit::cloud_language_code(inputs.language)) {
    const std::string session_id = Uuid::new_v4().to_string();
    const json open = {{"kind", "open"}, {"language", *code}, {"mode", inputs.mode}, {"sessionId", session_id}};
    auto ticket =
        http.post_record<LiveTicket>(kTicketTimeout, inputs.token, kLiveTicketPath, open, &decode_live_ticket);
    // A placeholder that is replaced only when a ticket arrived, which is why the warning below
    // picks the ticket's error first.
    Result<std::unique_ptr<platform::WebSocket>> socket = Err(std::string());
    if (ticket) socket = connect_websocket(http, *ticket);
    if (!ticket || !socket) {
      QH_WARN(kLogTarget, "Cloud Nemotron unavailable, falling back to Soniox: {}",
              ticket ? socket.error() : ticket.error());
    } else {
      QH_INFO(kLogTarget, "Cloud live dictation connected (site={}, lang={})", ticket->site, *code);
      task->mark_connected();
      error = live_phase(http, inputs, *ticket, session_id, **socket, *audio, context, *task);
      live_done = true;
    }
  }
  // An aborted session returns without calling `finish`, so it leaves no outcome.
  if (task->aborted()) return;
  if (!live_done) {
    auto socket = connect_soniox(http, inputs.token, inputs.language, inputs.custom_words);
    if (!socket) {
      QH_WARN(kLogTarget, "Cloud live dictation failed on Soniox: {}", socket.error());
      error = socket.error();
    } else {
      QH_INFO(kLogTarget, "Cloud live dictation connected to Soniox");
      task->mark_connected();
      auto streamed = run_soniox_stream(
          **socket, *audio,
          [&](const SonioxPiece& piece) {
            apply_live_text(
                context, true,
                {piece.kind == SonioxPiece::Kind::Final ? LiveTextUpdate::Kind::Final : LiveTextUpdate::Kind::Partial,
                 piece.text});
          },
          [&] { return task->aborted(); });
      if (!streamed) error = streamed.error();
    }
  }
  if (task->aborted()) return;
  // Words heard but never confirmed are added now, or the end of the dictation would be missing.
  // They are not typed here; the holder finds them through `unpasted_suffix`.
  const std::string rest = trimmed(context.pending_partial);
  if (!rest.empty()) (void)audio_toolkit::format_dictation(context.formatter, rest);
  (void)audio_toolkit::finish_dictation_format(context.formatter);
  task->finish(LiveOutcome{context.formatter.output, error});
}

// Lets the session loop send its remaining chunks and then the stop message.
void TakenLiveSession::close_audio() {
  if (session_.audio) session_.audio->close();
}

// None means either that there is no task or that the limit passed; `failure_` is updated only
// when an outcome arrived. Text and failure can both be present.
std::optional<std::string> TakenLiveSession::wait_final_transcript(std::chrono::milliseconds limit) {
  if (!session_.task) return std::nullopt;
  auto outcome = session_.task->wait(limit);
  if (!outcome) return std::nullopt;
  failure_ = outcome->error;
  return outcome->text;
}

std::string TakenLiveSession::streamed_transcript() {
  return session_.task ? session_.task->state()->transcript() : std::string();
}

dictation::UnpastedSuffix TakenLiveSession::unpasted_suffix(const std::string& final_transcript) {
  if (!session_.task) return {};
  // Trimming keeps a trailing line break from counting as missing text: "Hello\n" after a streamed
  // "Hello" is already inserted.
  return session_.task->state()->unpasted_suffix(trimmed(final_transcript));
}

void TakenLiveSession::append_transcript(const std::string& text) {
  if (session_.task) session_.task->state()->append_transcript(text);
}

std::string TakenLiveSession::polish(const std::string& text) {
  // If the polish fails, this is the given text unchanged, so the result can be used without a
  // check.
  return polish_dictation(*http_, session_.token, text, session_.custom_words, session_.language, "live").text;
}

}  // namespace qh::cloud_dictation
