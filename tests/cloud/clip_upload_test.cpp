// The clip dictation against the local doubles: the ticket, the upload with its headers and
// attempts, what is held for a retry (and what is not), the fallback route, and the web API's
// error texts.
#include <gtest/gtest.h>

#include <set>

#include "core/base64url.hpp"
#include "core/json.hpp"
#include "doubles/dictation_double.hpp"
#include "doubles/https_double.hpp"
#include "doubles/test_pki.hpp"
#include "managers/cloud_dictation.hpp"
#include "managers/cloud_dictation_api.hpp"

namespace qh::cloud_dictation {
namespace {

using doubles::CannedReply;
using doubles::DictationDouble;

// Gives each test its own servers, client and empty manager, so call counts start at zero and no
// held clip is left over from another test.
class ClipUpload : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration, not of this list. The server needs ca,
  // and endpoints() reads both the server and ca, so http has to stay declared after them.
  ClipUpload() : server(ca), dictation(server, ca), http(endpoints()) {}

  CloudEndpoints endpoints() {
    CloudEndpoints e;
    e.web_app_origin = server.origin();
    e.dictate_url = server.origin() + "/v1/dictate";
    e.ca_file = ca.ca_file();
    // Two pauses go with three attempts; one millisecond each keeps the retry tests quick.
    e.attempt_pauses = {std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
    return e;
  }

  // The default of 16000 samples is one second at 16 kHz. As 16-bit WAV it takes 44 + 2 * 16000 =
  // 32044 bytes, the size the tests look for in uploads and held clips.
  ClipRequest request(std::size_t samples = 16000, std::string language = "en-US") {
    ClipRequest r;
    r.token = "id-token";
    r.user_id = "user-a";
    r.samples.assign(samples, 0.25f);
    r.language = std::move(language);
    r.mode = "smart";
    return r;
  }

  doubles::TestCa ca;
  doubles::HttpsDouble server;
  DictationDouble dictation;
  CloudHttp http;
  CloudDictationManager manager;
};

TEST_F(ClipUpload, AShortClipSendsNothing) {
  // 1600 samples, a tenth of a second, is the shortest clip that is sent. One sample less is a
  // success with empty text, not an error, and does not even ask for a ticket.
  auto result = transcribe_clip(http, manager, request(1599));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, "");
  EXPECT_TRUE(dictation.calls("/api/desktop/live-ticket").empty());
  ASSERT_TRUE(transcribe_clip(http, manager, request(1600)));
  EXPECT_EQ(dictation.calls("/v1/dictate").size(), 1u);
}

TEST_F(ClipUpload, TheClipGoesWithTheTicketAndTheContextHeaders) {
  auto r = request();
  r.context.app_name = "gedit";
  r.context.field_kind = "textarea";
  r.context.before_cursor = "Dear Dr. Smith, ";
  r.context.process_id = 42;
  auto result = transcribe_clip(http, manager, r);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->raw_text, "hello from the cloud");
  EXPECT_FALSE(result->text.empty());
  // The process id comes back with the result, so the caller can tell which application the
  // dictation was meant for.
  EXPECT_EQ(result->process_id, 42u);
  EXPECT_FALSE(result->had_selection);

  const auto tickets = dictation.calls("/api/desktop/live-ticket");
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(tickets[0].headers.at("authorization"), "Bearer id-token");
  const std::string& body = tickets[0].body;
  // rfind with position 0 tests for a prefix. The session id differs from run to run, so the
  // comparison stops where its value begins. The ticket carries the language without its region:
  // "en-US" becomes "en".
  EXPECT_EQ(body.rfind(R"({"kind":"open","language":"en","mode":"smart","sessionId":")", 0), 0u) << body;
  const auto uploads = dictation.calls("/v1/dictate");
  ASSERT_EQ(uploads.size(), 1u);
  const auto& h = uploads[0].headers;
  // The upload is authorized by the ticket just received, not by the user's id token, which went
  // to the ticket request only.
  EXPECT_EQ(h.at("authorization"), "Bearer tk-1");
  EXPECT_EQ(h.at("content-type"), "audio/wav");
  EXPECT_EQ(h.at("x-dictate-mode"), "smart");
  EXPECT_EQ(h.at("x-dictate-app"), "gedit");
  EXPECT_EQ(h.at("x-dictate-field-kind"), "textarea");
  // Encoding keeps the trailing space of the text, which a plain header value would lose to
  // trimming.
  EXPECT_EQ(h.at("x-dictate-before-cursor"), base64url::encode(std::string_view("Dear Dr. Smith, ")));
  // With nothing selected the header is left out rather than sent empty.
  EXPECT_EQ(h.count("x-dictate-selected-text"), 0u);
  EXPECT_EQ(uploads[0].body.size(), 32044u);
  // The double's default answer is not marked as cleaned, so the text takes one more trip through
  // the polish service.
  EXPECT_EQ(dictation.calls("/api/desktop/dictation-polish").size(), 1u);
}

TEST_F(ClipUpload, ServerErrorsAreTriedThreeTimesThenTheClipIsHeld) {
  dictation.set_dictate_down(true);
  auto result = transcribe_clip(http, manager, request());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "OFFLINE_PENDING: dictate HTTP 503 Service Unavailable: service down for maintenance");
  const auto tickets = dictation.calls("/api/desktop/live-ticket");
  ASSERT_EQ(tickets.size(), 3u);
  std::set<std::string> ids;
  for (const auto& t : tickets) ids.insert(json::parse(t.body)["sessionId"].get<std::string>());
  // A set drops duplicates, so three entries prove that each attempt opened a session id of its
  // own along with its own ticket.
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_TRUE(manager.has_pending_retry("user-a"));
  auto held = manager.copy_pending("user-a");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->wav.size(), 32044u);
  // The held clip keeps the full language tag, not the shortened one from the ticket, so a retry
  // starts from what the user chose.
  EXPECT_EQ(held->language, "en-US");
}

TEST_F(ClipUpload, WhatAnotherAttemptCannotFixEndsTheUploadAndTheClipIsHeld) {
  struct Case {
    CannedReply reply;
    std::string error_start;
  };
  const Case cases[] = {
      {{400, "malformed clip", "text/plain"}, "OFFLINE_PENDING: dictate HTTP 400 Bad Request: malformed clip"},
      {{413, "too large", "text/plain"}, "OFFLINE_PENDING: dictate HTTP 413 Payload Too Large: too large"},
      {{200, "not json", "application/json"}, "OFFLINE_PENDING: invalid dictate response: "},
  };
  for (const auto& c : cases) {
    // copy_pending returns the oldest clip, so without this the later cases would look at the clip
    // held by the first one.
    manager.discard_pending();
    dictation.queue_replies("/v1/dictate", {c.reply});
    // The double's call list grows over the whole test, so the check compares with the count
    // before this upload.
    const auto before = dictation.calls("/v1/dictate").size();
    auto result = transcribe_clip(http, manager, request());
    ASSERT_FALSE(result);
    // For the unreadable answer the JSON parser's own text follows, so only the start of the error
    // is compared.
    EXPECT_TRUE(result.error().starts_with(c.error_start)) << result.error();
    EXPECT_EQ(dictation.calls("/v1/dictate").size(), before + 1) << "no second attempt";
    auto held = manager.copy_pending("user-a");
    ASSERT_TRUE(held) << c.error_start;
    EXPECT_EQ(held->wav.size(), 32044u);
    EXPECT_EQ(held->language, "en-US");
  }
}

TEST_F(ClipUpload, AServerAddressThatIsNotHttpsNeverReceivesTheClip) {
  // The dictateUrl in a ticket takes the place of the configured address. This one names the port
  // where the double really listens, but over plain http, so the refusal is about the scheme and
  // not about a dead port.
  const json ticket = {{"ticket", "tk-plain"},
                       {"site", "s"},
                       {"url", "wss://127.0.0.1:1/live"},
                       {"dictateUrl", "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/dictate"}};
  const CannedReply reply{200, ticket.dump(), "application/json"};
  // Every attempt asks for a new ticket, so there is one such reply for each of the three possible
  // attempts.
  dictation.queue_replies("/api/desktop/live-ticket", {reply, reply, reply});
  auto result = transcribe_clip(http, manager, request());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("OFFLINE_PENDING: dictate unreachable: ")) << result.error();
  EXPECT_TRUE(dictation.calls("/v1/dictate").empty());
}

TEST_F(ClipUpload, AHeldClipSurvivesNewDictationsAndBelongsToItsUser) {
  dictation.set_dictate_down(true);
  ASSERT_FALSE(transcribe_clip(http, manager, request()));
  // Starting, taking and cancelling other dictations must leave the held clip alone, and so must
  // the successful upload further down.
  manager.begin_clip_capture({});
  (void)manager.take_clip();
  manager.start_live(LiveSession{});
  manager.cancel_session();
  dictation.set_dictate_down(false);
  ASSERT_TRUE(transcribe_clip(http, manager, request()));
  EXPECT_TRUE(manager.has_pending_retry("user-a"));
  // Another user gets nothing back, although a clip is held.
  EXPECT_FALSE(manager.copy_pending("user-b"));
  auto held = manager.copy_pending("user-a");
  ASSERT_TRUE(held);
  // A second failure keeps the first clip too.
  dictation.set_dictate_down(true);
  ASSERT_FALSE(transcribe_clip(http, manager, request(3200)));
  // Discarding by id removes just the first clip, which brings the second to the front for
  // copy_pending.
  manager.discard_pending_clip(held->id);
  auto second = manager.copy_pending("user-a");
  ASSERT_TRUE(second);
  // 3200 samples are 6400 bytes after the 44-byte header; the size tells this clip from the first
  // one with its 32044 bytes.
  EXPECT_EQ(second->wav.size(), 44u + 6400u);
}

// The bytes are zeros and not a real WAV file; these tests depend on the owner and the size.
PendingDictation held_clip(const std::string& user, std::size_t bytes) {
  PendingDictation p;
  p.user_id = user;
  p.wav.assign(bytes, 0);
  p.created_at = SystemClock::instance().steady_now();
  return p;
}

TEST(HeldClips, TheOldestGoWhenTheCountOrTheSizeWouldPassTheLimit) {
  struct Case {
    const char* name;
    std::size_t clips;
    std::size_t bytes;
    std::size_t pushed_out_by_last;
    // Ids count up from 1 in each new manager, so 1 means that nothing was dropped and 2 that the
    // first clip went.
    std::uint64_t oldest_left;
  };
  // Two clips of this size come to no more than the limit and both stay; with one byte more each
  // they pass it, and the older one goes.
  const std::size_t half = kPendingBytesLimit / 2;
  const Case cases[] = {
      {"at the count limit", kPendingClipLimit, 100, 0, 1},
      {"one past the count limit", kPendingClipLimit + 1, 100, 1, 2},
      {"at the size limit", 2, half, 0, 1},
      {"past the size limit", 2, half + 1, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudDictationManager manager;
    std::size_t pushed_out = 0;
    // Only the count from the last store is kept, so the earlier ones are not checked here.
    for (std::size_t i = 0; i < c.clips; ++i) pushed_out = manager.store_pending(held_clip("user-a", c.bytes));
    EXPECT_EQ(pushed_out, c.pushed_out_by_last);
    auto oldest = manager.copy_pending("user-a");
    ASSERT_TRUE(oldest);
    EXPECT_EQ(oldest->id, c.oldest_left);
  }
  // A clip larger than the whole limit is still held: the newest recording is never the one lost.
  CloudDictationManager manager;
  manager.store_pending(held_clip("user-a", 10));
  // The result 1 is the 10-byte clip, pushed out to make room; the new clip stays although it
  // alone is over the limit.
  EXPECT_EQ(manager.store_pending(held_clip("user-a", kPendingBytesLimit + 1)), 1u);
  EXPECT_TRUE(manager.has_pending_retry("user-a"));
}

TEST(HeldClips, ARetryIsOfferedOnlyForTheUsersOwnClips) {
  CloudDictationManager manager;
  EXPECT_FALSE(manager.has_pending_retry("user-a"));
  manager.store_pending(held_clip("user-a", 100));
  EXPECT_TRUE(manager.has_pending_retry("user-a"));
  EXPECT_FALSE(manager.has_pending_retry("user-b"));
  // An empty user id does not act as a wildcard for clips that belong to someone.
  EXPECT_FALSE(manager.has_pending_retry(""));
}

TEST_F(ClipUpload, CleanedAndRawAnswers) {
  // The arguments are the text, the raw text and whether the service has already cleaned it. A
  // cleaned answer is trimmed and skips the polish request.
  dictation.set_dictate_answer("  Hello, doctor.  ", "hello doctor", true);
  auto cleaned = transcribe_clip(http, manager, request());
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(cleaned->text, "Hello, doctor.");
  EXPECT_EQ(cleaned->raw_text, "hello doctor");
  EXPECT_TRUE(cleaned->cleaned);
  EXPECT_TRUE(dictation.calls("/api/desktop/dictation-polish").empty());
  auto r = request();
  // The mode is matched without regard to case. In raw mode the raw text wins, even though the
  // service sent a cleaned one.
  r.mode = "Raw";
  auto raw = transcribe_clip(http, manager, r);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->text, "hello doctor");
  EXPECT_FALSE(raw->cleaned);
  dictation.set_dictate_answer("", "something", false);
  auto empty = transcribe_clip(http, manager, request());
  ASSERT_TRUE(empty);
  // An empty text stands as the answer; the raw text "something" is not put in its place.
  EXPECT_EQ(empty->text, "");
}

TEST_F(ClipUpload, OtherLanguagesGoToTheFallbackService) {
  // The 5 samples past two full seconds show that an uneven tail is sent as well.
  auto result = transcribe_clip(http, manager, request(16000 * 2 + 5, "ja"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->raw_text, "hello fallback world");
  const auto starts = dictation.soniox_start_messages();
  ASSERT_EQ(starts.size(), 1u);
  const json start = json::parse(starts[0]);
  EXPECT_EQ(start["language_hints"], json::array({"ja"}));
  EXPECT_EQ(start["api_key"], "temporary-key");
  EXPECT_EQ(start["context"]["terms"], json::array({"Quillharbor", "Metoprolol"}));
  // 32005 samples of two bytes each are 64010 bytes, with no room for a WAV header: the fallback
  // service gets bare samples.
  EXPECT_EQ(dictation.soniox_audio_bytes(), (16000u * 2 + 5) * 2);
  EXPECT_TRUE(dictation.calls("/v1/dictate").empty());
}

TEST_F(ClipUpload, AFallbackStreamCutShortIsAFailureNotASuccess) {
  for (auto behaviour : {DictationDouble::SonioxBehaviour::CutShort, DictationDouble::SonioxBehaviour::Error}) {
    dictation.set_soniox_behaviour(behaviour);
    auto result = transcribe_clip(http, manager, request(16000, "ja"));
    ASSERT_FALSE(result);
    // The OFFLINE_PENDING prefix goes together with a held clip. A broken fallback stream holds
    // nothing, so its error must not carry the prefix.
    EXPECT_FALSE(result.error().starts_with("OFFLINE_PENDING")) << result.error();
    EXPECT_FALSE(manager.has_pending_retry("user-a"));
  }
}

TEST_F(ClipUpload, WebApiErrorTexts) {
  // The replies are used in order by the three calls that follow: a server error, a success with
  // no body, and an answer without `changed`.
  dictation.queue_replies("/api/desktop/dictation-polish", {{500, std::string(1000, 'x'), "text/plain"},
                                                            {204, "", "application/json"},
                                                            {200, R"({"text":"t"})", "application/json"}});
  const json body = {{"text", "abc"}};
  auto status = http.post_json(std::chrono::seconds(5), "tok", "/api/desktop/dictation-polish", body);
  ASSERT_FALSE(status);
  // Of the 1000 characters in the body, 180 make it into the error text.
  EXPECT_EQ(status.error(), "/api/desktop/dictation-polish HTTP 500 Internal Server Error: " + std::string(180, 'x'));
  auto empty = http.post_json(std::chrono::seconds(5), "tok", "/api/desktop/dictation-polish", body);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with("/api/desktop/dictation-polish invalid json: ")) << empty.error();
  // A polish answer without `changed` falls back to the caller's text.
  auto polished = polish_dictation(http, "tok", "three words here", {}, "en", "paste");
  EXPECT_EQ(polished.text, "three words here");
  EXPECT_FALSE(polished.changed);
  // Two letters are never sent.
  const auto before = dictation.calls("/api/desktop/dictation-polish").size();
  // The length is judged without the surrounding spaces, but the caller gets the text back with
  // them.
  EXPECT_EQ(polish_dictation(http, "tok", "  ok  ", {}, "en", "paste").text, "  ok  ");
  EXPECT_EQ(dictation.calls("/api/desktop/dictation-polish").size(), before);
}

}  // namespace
}  // namespace qh::cloud_dictation
