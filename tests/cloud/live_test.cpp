// The live dictation: the tolerant comparison of streamed and final transcripts, the streamed
// insertion's state, and the live session task against the local doubles (ready, the orderly
// stop, a socket cut after ready, the fallback service).
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/log.hpp"
#include "doubles/dictation_double.hpp"
#include "doubles/https_double.hpp"
#include "doubles/test_pki.hpp"
#include "managers/cloud_dictation.hpp"
#include "managers/cloud_live.hpp"

namespace qh::cloud_dictation {
namespace {

using namespace std::chrono_literals;
using K = dictation::UnpastedSuffix::Kind;

TEST(TranscriptDelta, WorkedResults) {
  struct Case {
    const char* inserted;
    const char* latest;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {"Hello", "Hello world", " world"},
      {"Hello.", "Hello world", " world"},
      {"Hello.", "Hello, world", " world"},
      {"Hello.", "Helloworld", std::nullopt},
      {"Hello", "Helloworld", "world"},
      {"Hello World", "hello world", ""},
      {"hello world.", "hello world", ""},
      {"hello, world", "hello world again", " again"},
      {"I don't", "I dont know", " know"},
      {"hello world", "hello-world me", " me"},
      {"hello world", "helloworld again", std::nullopt},
      {"hello world", "hello there", std::nullopt},
      {" hello", "hello there", std::nullopt},
      {"...", "hello", std::nullopt},
      {"hello world", "hello", std::nullopt},
      {"Hello \u2013", "hello \u2013 there", " \u2013 there"},
      {"", "anything", "anything"},
  };
  for (const auto& c : cases) {
    const auto answer = transcript_delta(c.inserted, c.latest);
    EXPECT_EQ(answer ? std::optional<std::string>(std::string(*answer)) : std::nullopt, c.answer)
        << "[" << c.inserted << "] [" << c.latest << "]";
  }
  EXPECT_EQ(trim_trailing_separators("Hello, \u201Cworld\u201D. "), "Hello, \u201Cworld");
}

struct Typist {
  std::vector<std::string> typed;
  bool answer = true;
  std::uint32_t front = 7;
  LiveTarget target() {
    LiveTarget t;
    t.own_process = 1;
    t.foreground_process = [this] { return front; };
    t.type = [this](const std::string& text, std::chrono::milliseconds) {
      if (answer) typed.push_back(text);
      return answer;
    };
    return t;
  }
};

TEST(LiveTranscript, OnlyTheNewTailIsTyped) {
  Typist typist;
  LiveTranscriptState state(typist.target(), 7u);
  state.stream_partial("hello");
  state.stream_partial("Hello, there");
  state.stream_partial("Hello, there");
  EXPECT_EQ(typist.typed, (std::vector<std::string>{"hello", ", there"}));
  EXPECT_EQ(state.transcript(), "hello, there");
  EXPECT_EQ(state.unpasted_suffix("Hello, there").kind, K::AlreadyInserted);
  const auto suffix = state.unpasted_suffix("Hello, there again.");
  EXPECT_EQ(suffix.kind, K::Suffix);
  EXPECT_EQ(suffix.suffix, " again.");
}

TEST(LiveTranscript, StreamingStopsForGoodWhenTheTargetIsLostOrTheTextDiverges) {
  Typist typist;
  LiveTranscriptState lost(typist.target(), 7u);
  typist.front = 9;
  lost.stream_partial("hello");
  typist.front = 7;
  lost.stream_partial("hello there");
  EXPECT_TRUE(typist.typed.empty());
  EXPECT_EQ(lost.delivery_mode(), LiveDeliveryMode::TargetLost);
  EXPECT_EQ(lost.unpasted_suffix("").kind, K::NotStreaming);

  LiveTranscriptState own(typist.target(), std::nullopt);
  own.stream_partial("hello");
  EXPECT_EQ(own.delivery_mode(), LiveDeliveryMode::TargetLost);

  LiveTranscriptState diverged(typist.target(), 7u);
  diverged.stream_partial("hello world");
  diverged.stream_partial("hello there");
  EXPECT_EQ(diverged.delivery_mode(), LiveDeliveryMode::Diverged);
  EXPECT_EQ(diverged.unpasted_suffix("hello there friend").kind, K::NotStreaming);
}

TEST(LiveTranscript, AJobThatDidNotTypeIsNotCountedSoItsTextIsInsertedOnceAtTheEnd) {
  Typist typist;
  LiveTranscriptState state(typist.target(), 7u);
  state.stream_partial("hello");
  typist.answer = false;  // typing withdrawn (not started in time): nothing reached the target
  state.stream_partial("hello world");
  EXPECT_EQ(state.delivery_mode(), LiveDeliveryMode::PasteFailed);
  const auto suffix = state.unpasted_suffix("hello world today");
  EXPECT_EQ(suffix.kind, K::Suffix);
  EXPECT_EQ(suffix.suffix, " world today");
  EXPECT_EQ(typist.typed, (std::vector<std::string>{"hello"}));
}

TEST(LiveText, PartialsCommitOnlyStableWords) {
  Typist typist;
  LiveTextContext context;
  context.formatter = audio_toolkit::build_dictation_formatter({}, {});
  context.state = std::make_shared<LiveTranscriptState>(typist.target(), 7u);
  apply_live_text(context, false, {LiveTextUpdate::Kind::Partial, "the patient"});
  EXPECT_EQ(context.pending_partial, "the patient");
  apply_live_text(context, false, {LiveTextUpdate::Kind::Partial, "the patient is"});
  apply_live_text(context, false, {LiveTextUpdate::Kind::Partial, ""});
  EXPECT_EQ(context.pending_partial, "is");
  apply_live_text(context, true, {LiveTextUpdate::Kind::Partial, ""});
  EXPECT_EQ(context.pending_partial, "");
}

class LiveSessionTask : public ::testing::Test {
 protected:
  LiveSessionTask() : server(ca), dictation(server, ca), http(endpoints()) {}
  CloudEndpoints endpoints() {
    CloudEndpoints e;
    e.web_app_origin = server.origin();
    e.dictate_url = dictation.dictate_url();
    e.ca_file = ca.ca_file();
    return e;
  }
  // Runs a session over `chunks` one-second chunks of audio, then ends the audio (or, with
  // `end_audio` false, keeps it open until the session ends on its own).
  // `while_open` runs after the chunks are sent and before the audio ends.
  LiveOutcome run(std::string language = "en", int chunks = 2, bool end_audio = true,
                  const std::function<void()>& while_open = nullptr) {
    Typist typist;
    auto task = std::make_shared<LiveTask>(std::make_shared<LiveTranscriptState>(typist.target(), 7u));
    auto audio = std::make_shared<Channel<AudioChunk>>();
    std::thread session([&] {
      run_live_session(http, LiveInputs{{}, {}, std::move(language), "id-token", "smart"}, audio, task);
    });
    for (int i = 0; i < chunks; ++i) (void)audio->try_send(AudioChunk(1600, 1000));
    if (while_open) while_open();
    if (end_audio) {
      std::this_thread::sleep_for(200ms);
      audio->close();
    }
    auto outcome = task->wait(30s);
    audio->close();
    session.join();
    return outcome.value_or(LiveOutcome{"", "no outcome"});
  }

  doubles::TestCa ca;
  doubles::HttpsDouble server;
  doubles::DictationDouble dictation;
  CloudHttp http;
};

TEST_F(LiveSessionTask, ReadyAudioStopAndTheFinalText) {
  const auto outcome = run();
  EXPECT_FALSE(outcome.error) << *outcome.error;
  EXPECT_EQ(outcome.text, "hello live world");
  EXPECT_EQ(dictation.live_audio_bytes(), 2u * 3200u);
  const auto open = json::parse(dictation.calls("/api/desktop/live-ticket").at(0).body);
  EXPECT_EQ(open["kind"], "open");
  EXPECT_EQ(open["language"], "en");
  EXPECT_EQ(dictation.live_control_messages(), (std::vector<std::string>{R"({"type":"stop"})"}));
}

TEST_F(LiveSessionTask, ASocketClosedOrCutAfterReadyIsAFailureThatKeepsTheText) {
  // One chunk and nothing more to send: the session reads what the service did.
  dictation.set_live_behaviour(doubles::DictationDouble::LiveBehaviour::CloseAfterFirstAudio);
  auto closed = run("en", 1, false);
  ASSERT_TRUE(closed.error);
  EXPECT_EQ(*closed.error, "socket closed (4001 expired)");
  EXPECT_EQ(closed.text, "");
  // Cut without a close frame: the end of the stream.
  dictation.set_live_behaviour(doubles::DictationDouble::LiveBehaviour::CutAfterFirstAudio);
  auto cut = run("en", 1, false);
  ASSERT_TRUE(cut.error);
  EXPECT_EQ(*cut.error, "socket closed");
  EXPECT_EQ(cut.text, "hello");
  // With more audio queued, a send after the close can fail first: an error either way.
  dictation.set_live_behaviour(doubles::DictationDouble::LiveBehaviour::CloseAfterFirstAudio);
  EXPECT_TRUE(run().error);
}

// A live socket that never says "ready" is given up after its 3-second limit and the fallback
// service transcribes instead.
TEST_F(LiveSessionTask, ALiveServiceThatNeverGetsReadyFallsBackAfterItsLimit) {
  dictation.set_live_behaviour(doubles::DictationDouble::LiveBehaviour::NeverReady);
  log::ScopedCapture capture;
  auto outcome = run();
  EXPECT_FALSE(outcome.error) << *outcome.error;
  EXPECT_EQ(outcome.text, "hello fallback world");
  EXPECT_EQ(dictation.live_protocols().size(), 1u);
  EXPECT_EQ(dictation.live_audio_bytes(), 0u);
  EXPECT_GT(dictation.soniox_audio_bytes(), 0u);
  EXPECT_TRUE(capture.sink().contains(
      "Cloud Nemotron unavailable, falling back to Soniox: site local did not become ready in time"));
}

// The lease is renewed before it runs out (five minutes before, at the earliest after 30 s): a
// "renew" ticket from the web application, handed to the live socket, and the session goes on.
TEST_F(LiveSessionTask, TheLeaseIsRenewedWhileTheSessionRuns) {
  dictation.set_lease_ms(300'000);  // the renewal is due after the 30-second floor
  auto renewed = [&] { return dictation.calls("/api/desktop/live-ticket").size() >= 2; };
  auto outcome = run("en", 1, true, [&] {
    for (int i = 0; i < 900 && !renewed(); ++i) std::this_thread::sleep_for(100ms);
  });
  ASSERT_TRUE(renewed());
  EXPECT_FALSE(outcome.error) << *outcome.error;
  EXPECT_EQ(outcome.text, "hello live world");
  const auto tickets = dictation.calls("/api/desktop/live-ticket");
  const auto open = json::parse(tickets.at(0).body);
  const auto renew = json::parse(tickets.at(1).body);
  EXPECT_EQ(renew["kind"], "renew");
  EXPECT_EQ(renew["sessionId"], open["sessionId"]);
  EXPECT_EQ(renew["site"], "local");
  const auto controls = dictation.live_control_messages();
  ASSERT_EQ(controls.size(), 2u);
  EXPECT_EQ(controls[0], R"({"ticket":"tk-2","type":"renew"})");
  EXPECT_EQ(controls[1], R"({"type":"stop"})");
}

TEST_F(LiveSessionTask, WithoutTheLiveServiceTheFallbackServiceTranscribes) {
  dictation.queue_replies("/api/desktop/live-ticket", {{401, "expired token", "text/plain"}});
  auto outcome = run();
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.text, "hello fallback world");
  EXPECT_GT(dictation.soniox_audio_bytes(), 0u);
  // A language without a live code goes to the fallback at once.
  const auto tickets = dictation.calls("/api/desktop/live-ticket").size();
  EXPECT_FALSE(run("th").error);
  EXPECT_EQ(dictation.calls("/api/desktop/live-ticket").size(), tickets);
}

TEST_F(LiveSessionTask, AFallbackThatCannotConnectIsAFailureNotAnEmptySuccess) {
  dictation.queue_replies("/api/desktop/soniox-token", {{500, "down", "text/plain"}});
  auto outcome = run("th");
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(*outcome.error, "/api/desktop/soniox-token HTTP 500 Internal Server Error: down");
}

TEST(PushAudio, AnEndedLiveTaskLeavesTheAudioWithTheCaller) {
  CloudDictationManager manager;
  const std::vector<float> frame(160, 0.1f);
  EXPECT_FALSE(manager.push_audio(frame));
  auto audio = std::make_shared<Channel<AudioChunk>>();
  LiveSession live;
  live.audio = audio;
  manager.start_live(std::move(live));
  EXPECT_TRUE(manager.push_audio(frame));
  EXPECT_TRUE(manager.push_audio({}));
  EXPECT_EQ(audio->size(), 1u);
  audio->close();  // the task ended
  EXPECT_FALSE(manager.push_audio(frame));
}

// A live session with its own audio channel and task, started in `manager`.
std::pair<std::shared_ptr<Channel<AudioChunk>>, std::shared_ptr<LiveTask>> start_session(
    CloudDictationManager& manager) {
  LiveSession live;
  live.audio = std::make_shared<Channel<AudioChunk>>();
  live.task = std::make_shared<LiveTask>(nullptr);
  auto out = std::make_pair(live.audio, live.task);
  manager.start_live(std::move(live));
  return out;
}

TEST(PushAudio, ALiveTaskKeepsTheRecordingAsAClipUntilItConnects) {
  CloudDictationManager manager;
  const std::vector<float> frame(160, 0.1f);
  auto [audio, task] = start_session(manager);
  EXPECT_TRUE(manager.push_audio(frame));
  audio->close();                          // the task could not start
  EXPECT_TRUE(manager.push_audio(frame));  // the fallback clip still takes the audio
  auto taken = manager.take_live_session();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->fallback_clip, std::vector<float>(2 * frame.size(), 0.1f));

  // Once connected, the audio goes to the session alone.
  auto [connected_audio, connected] = start_session(manager);
  EXPECT_TRUE(manager.push_audio(frame));
  connected->mark_connected();
  EXPECT_TRUE(manager.push_audio(frame));
  EXPECT_EQ(connected_audio->size(), 2u);
  connected_audio->close();
  EXPECT_FALSE(manager.push_audio(frame));
  auto taken_second = manager.take_live_session();
  ASSERT_TRUE(taken_second);
  EXPECT_TRUE(taken_second->fallback_clip.empty());
}

}  // namespace
}  // namespace qh::cloud_dictation
