/*
 * Checks the streaming session from start to finish or cancel: which mode the settings give, which
 * recognized parts are sent as events, and what the closing summary says. A session belongs to an
 * operation context, and a part has to be announced before its text is accepted. Texts are sent in
 * the order they arrive, while the final transcript is put together by sequence number. The last
 * test covers the timestamp format on its own.
 */
#include <gtest/gtest.h>

#include "dictation_fixture.hpp"

namespace qh::test {
namespace {

using managers::streaming::StreamingMode;

class StreamingTest : public DictationTest {};

struct ModeCase {
  bool ai_scribe;
  bool streaming;
  StreamingMode mode;
};

TEST_F(StreamingTest, ModeFollowsTheAiScribeAndStreamingSettings) {
  // All four combinations: only streaming on with the AI scribe off gives RealTime, so the AI
  // scribe setting wins when both are on.
  for (auto c : {ModeCase{true, true, StreamingMode::Disabled}, ModeCase{true, false, StreamingMode::Disabled},
                 ModeCase{false, true, StreamingMode::RealTime}, ModeCase{false, false, StreamingMode::Disabled}}) {
    write_settings([&](settings::AppSettings& s) {
      s.ai_scribe_enabled = c.ai_scribe;
      s.streaming_mode_enabled = c.streaming;
    });
    auto ctx = begin_operation();
    ASSERT_TRUE(streaming->start_session("transcribe", ctx).has_value());
    EXPECT_EQ(streaming->session_mode(ctx), c.mode);
    // Ends the operation so that the next round begins with a new one.
    session->complete_operation(ctx);
  }
  // The last round had both settings off, so its event carries the mode "Disabled".
  auto started = sim.shell().events_named("streaming-session-started").back().payload;
  std::vector<std::string> keys;
  for (auto& [k, v] : started.items()) keys.push_back(k);
  // The whole key list is compared, so a field added to or dropped from the event fails the test.
  EXPECT_EQ(keys, (std::vector<std::string>{"bindingId", "context", "mode", "sessionId"}));
  EXPECT_EQ(started["mode"], "Disabled");
}

TEST_F(StreamingTest, RealTimeSendsEachAnnouncedTextOnceInArrivalOrder) {
  write_settings([](settings::AppSettings& s) {
    s.ai_scribe_enabled = false;
    s.streaming_mode_enabled = true;
  });
  auto ctx = begin_operation();
  auto id = *streaming->start_session("transcribe", ctx);
  // Parts 0, 1 and 2 are announced. Part 1 never gets a text, which makes the session end
  // incomplete.
  for (std::uint32_t i : {0u, 1u, 2u}) streaming->note_expected_part(ctx, i);
  streaming->on_chunk_transcribed(ctx, 2, "third");
  streaming->on_chunk_transcribed(ctx, 0, "first");
  streaming->on_chunk_transcribed(ctx, 0, "again");   // second text for 0
  streaming->on_chunk_transcribed(ctx, 5, "beyond");  // never announced
  auto chunks = sim.shell().events_named("transcript-chunk");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].payload["sequence"], 2);
  EXPECT_EQ(chunks[1].payload["sequence"], 0);
  EXPECT_EQ(chunks[0].payload["id"], id + ":2");
  std::vector<std::string> keys;
  for (auto& [k, v] : chunks[0].payload.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"confidence", "context", "id", "isPartial", "sequence", "sessionId", "text",
                                            "timestamp"}));
  EXPECT_TRUE(chunks[0].payload["confidence"].is_null());

  OperationContext other = ctx;
  // A context that differs only in its recording generation must not finish the session, and the
  // refused attempt must leave it open for the real context below.
  other.recording_generation += 1;
  EXPECT_FALSE(streaming->finish_session(other).has_value());
  auto summary = streaming->finish_session(ctx);
  ASSERT_TRUE(summary.has_value());
  // Part 2 arrived before part 0, yet the transcript reads in sequence order. Two texts for three
  // announced parts make streamingComplete false.
  EXPECT_EQ(summary->transcript, "first third");
  EXPECT_EQ(summary->total_parts, 2u);
  EXPECT_EQ(summary->expected_parts, 3u);
  EXPECT_TRUE(managers::streaming::emit_streaming_session_complete(sim.app(), *summary, std::nullopt));
  auto complete = sim.shell().events_named("streaming-session-complete").at(0).payload;
  EXPECT_EQ(complete["streamingComplete"], false);
  EXPECT_EQ(complete["completedParts"], 2);
  EXPECT_EQ(complete["mode"], "RealTime");
}

TEST_F(StreamingTest, EmptySessionIsCompleteAndCancelSendsTheEvent) {
  auto ctx = begin_operation();
  (void)streaming->start_session("transcribe", ctx);
  auto summary = streaming->finish_session(ctx);
  ASSERT_TRUE(summary);
  // With nothing announced and nothing received, no part is missing, so the event below reports
  // the session as complete.
  EXPECT_EQ(summary->transcript, "");
  (void)managers::streaming::emit_streaming_session_complete(sim.app(), *summary, std::string("replaced"));
  // The text passed as the last argument takes the place of the summary's own transcript.
  auto complete = sim.shell().events_named("streaming-session-complete").at(0).payload;
  EXPECT_EQ(complete["streamingComplete"], true);
  EXPECT_EQ(complete["transcript"], "replaced");

  auto id = *streaming->start_session("transcribe", ctx);
  streaming->cancel_active_session();
  streaming->cancel_active_session();  // nothing left: no second event
  auto cancelled = sim.shell().events_named("streaming-session-cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].payload["sessionId"], id);
}

TEST(StreamingTimestamp, FractionDigitsAsNeeded) {
  using namespace std::chrono;
  const system_clock::time_point base{seconds(1'700'000'000)};
  // The fraction is left out when it is zero; otherwise the shortest of three, six or nine digits
  // that loses nothing is used, so 250 ms gives .250 and 1 microsecond gives .000001.
  EXPECT_EQ(managers::streaming::rfc3339_utc(base), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(managers::streaming::rfc3339_utc(base + milliseconds(250)), "2023-11-14T22:13:20.250+00:00");
  EXPECT_EQ(managers::streaming::rfc3339_utc(base + microseconds(1)), "2023-11-14T22:13:20.000001+00:00");
  EXPECT_EQ(managers::streaming::rfc3339_utc(base + nanoseconds(7)), "2023-11-14T22:13:20.000000007+00:00");
}

}  // namespace
}  // namespace qh::test
