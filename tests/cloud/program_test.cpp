// The real program, headless, dictating through the cloud against the local doubles: a clip goes
// from the recording to the text inserted into the sim desktop's focused field; with the clip
// endpoint down the clip is held and retry_pending_dictation delivers it later; a live dictation
// types its text while it streams.
#include <gtest/gtest.h>

#include <thread>

#include "app/running_app.hpp"
#include "doubles/dictation_double.hpp"
#include "doubles/https_double.hpp"
#include "doubles/test_pki.hpp"
#include "managers/cloud_dictation_api.hpp"
#include "platform/sim/sim_desktop.hpp"

namespace qh {
namespace {

using namespace std::chrono_literals;

// Runs the whole application against local HTTPS and dictation doubles and a simulated desktop,
// driving it with page commands. The doubles are built before the app, whose setup callback reads
// their addresses. SetUp then connects the page, focuses an edit field and signs a user in, so a
// test can record at once with dictate(). The outcome arrives asynchronously: the tests wait for
// text in the field or for the held-clip event, then for the session to go idle, before they
// inspect recorded requests or send a retry.
class CloudProgram : public ::testing::Test {
 protected:
  CloudProgram()
      : server(ca), dictation(server, ca), app([this](const AppHandle& handle) {
          cloud_dictation::CloudEndpoints endpoints;
          endpoints.web_app_origin = server.origin();
          endpoints.dictate_url = dictation.dictate_url();
          endpoints.ca_file = ca.ca_file();
          // Short pauses keep the tests with failing uploads from waiting out longer delays
          // between attempts.
          endpoints.attempt_pauses = {1ms, 1ms};
          handle.manage(std::make_shared<cloud_dictation::CloudEndpoints>(endpoints));
        }) {}

  void SetUp() override {
    ASSERT_TRUE(app.running());
    page = app.page();
    ASSERT_TRUE(page->connected()) << page->connect_error();
    // The cast gives null if the app runs on another kind of desktop; the assert then stops the
    // test before the pointer is used.
    desktop = std::dynamic_pointer_cast<platform::sim::SimDesktop>(app.app().state<platform::AccessibleDesktop>());
    ASSERT_TRUE(desktop);
    // The upload test expects this path's last part, gedit, in the x-dictate-app header, and
    // textarea as the field kind for the Edit element below. Change them together.
    desktop->add_process(4242, "/usr/bin/gedit");
    const auto window = desktop->add_window({.pid = 4242, .title = "Letter"});
    field = desktop->add_element(desktop->root_element(window), {.kind = platform::ControlKind::Edit});
    desktop->focus(field);
    // The user works in the editor, not in this program's window.
    (void)app.app().run_on_main([&] { (void)app.app().window("main")->hide(); }, 5s);
    auto signed_in = page->invoke("set_current_user", {{"userId", "dr-a"}, {"authToken", app.token_for("dr-a")}});
    ASSERT_TRUE(signed_in.ok) << signed_in.value;
    ASSERT_TRUE(page->invoke("change_ai_scribe_enabled_setting", {{"enabled", false}}).ok);
    ASSERT_TRUE(page->invoke("set_companion_ready", {{"ready", true}, {"rehearsing", false}}).ok);
  }

  // One dictation from the recording controls: start, about a second of the sim microphone, finish.
  void dictate() {
    auto started = page->invoke("start_companion_recording");
    // A failed assert here leaves only this helper, not the calling test, which goes on and then
    // fails at its own wait.
    ASSERT_TRUE(started.ok) << started.value;
    // The size checks on uploads depend on this pause: the strictest wants more than one second of
    // audio, so 1.2 s leaves a small margin.
    std::this_thread::sleep_for(1200ms);
    auto finished = page->invoke("finish_visit");
    ASSERT_TRUE(finished.ok) << finished.value;
  }

  // Looks for a part of the text, so whatever surrounds it in the field does not matter. At the
  // limit it returns false, and the caller prints the field's actual value.
  bool wait_for_value(const std::string& part, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (desktop->value_of(field).find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Idle means that the session has no current operation. Text or an event can show up before the
  // operation has ended, so tests wait here before they start the next recording or retry.
  bool wait_idle(std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (!app.app().state<UserSession>()->current_operation()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  doubles::TestCa ca;
  doubles::HttpsDouble server;
  doubles::DictationDouble dictation;
  // Declared after the doubles and so destroyed before them: the servers are still there while the
  // app shuts down.
  test::RunningApp app;
  std::unique_ptr<test::BridgeClient> page;
  std::shared_ptr<platform::sim::SimDesktop> desktop;
  platform::sim::ElementId field = 0;
};

TEST_F(CloudProgram, AClipIsInsertedAndAFailedUploadIsHeldThenRetried) {
  dictate();
  ASSERT_TRUE(wait_for_value("from the cloud")) << desktop->value_of(field);
  ASSERT_TRUE(wait_idle());
  const auto uploads = dictation.calls("/v1/dictate");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].headers.at("x-dictate-app"), "gedit");
  EXPECT_EQ(uploads[0].headers.at("x-dictate-field-kind"), "textarea");
  // A WAV header takes 44 bytes, and 16,000 more are half a second of 16-bit mono audio at 16 kHz,
  // so a header with a few stray frames fails.
  EXPECT_GT(uploads[0].body.size(), 44u + 16000u);

  dictation.set_dictate_down(true);
  // A new answer tells the retried clip from the first dictation, whose text is already in the
  // field.
  dictation.set_dictate_answer("the held clip arrives");
  dictate();
  ASSERT_TRUE(page->wait_for_event("dictation-offline-pending", 1, 20s));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(page->invoke("has_pending_dictation_retry").value, true);
  // The endpoint is still down, so this retry fails. The clip must stay held afterwards, or one
  // failed retry would lose the recording.
  auto refused = page->invoke("retry_pending_dictation");
  EXPECT_TRUE(refused.error().starts_with("dictate HTTP 503 Service Unavailable")) << refused.value;
  EXPECT_EQ(page->invoke("has_pending_dictation_retry").value, true);

  dictation.set_dictate_down(false);
  auto retried = page->invoke("retry_pending_dictation");
  ASSERT_TRUE(retried.ok) << retried.value;
  // The answer's first word is left out of the search, so a capital letter put on it makes no
  // difference.
  EXPECT_NE(retried.value.get<std::string>().find("held clip arrives"), std::string::npos) << retried.value;
  // Delivery releases the clip, so a further retry gets an error instead of inserting the same
  // text twice.
  EXPECT_EQ(page->invoke("has_pending_dictation_retry").value, false);
  EXPECT_EQ(page->invoke("retry_pending_dictation").error(), "No saved recording to retry.");
}

TEST_F(CloudProgram, AClipTheServiceRefusesIsHeldAndTheUserLearnsWhy) {
  // Only one refusal is queued. The retry below meets the double's normal answer without any
  // further setup.
  dictation.queue_replies("/v1/dictate", {{413, "clip too large", "text/plain"}});
  dictate();
  ASSERT_TRUE(page->wait_for_event("dictation-offline-pending", 1, 20s));
  ASSERT_TRUE(wait_idle());
  // A repeated attempt would have been accepted and its text inserted, so a single call shows that
  // a 413 is held at once and not tried again.
  EXPECT_EQ(dictation.calls("/v1/dictate").size(), 1u);
  EXPECT_EQ(page->invoke("has_pending_dictation_retry").value, true);
  EXPECT_EQ(page->invoke("get_companion_snapshot").value["outputError"],
            "Quillharbor Cloud did not accept this recording (HTTP 413 Payload Too Large). Your recording is saved "
            "in memory to retry.");
  auto retried = page->invoke("retry_pending_dictation");
  ASSERT_TRUE(retried.ok) << retried.value;
  EXPECT_NE(retried.value.get<std::string>().find("from the cloud"), std::string::npos) << retried.value;
  EXPECT_EQ(page->invoke("has_pending_dictation_retry").value, false);
}

TEST_F(CloudProgram, AHeldClipIsNotRetriedForAnotherUser) {
  dictation.set_dictate_down(true);
  dictate();
  ASSERT_TRUE(page->wait_for_event("dictation-offline-pending", 1, 20s));
  ASSERT_TRUE(wait_idle());
  dictation.set_dictate_down(false);
  // Another user on the same session, without the sign-in that would discard held clips.
  auto session = app.app().state<UserSession>();
  // set_user takes the ticket of a transition that has begun, so the user cannot be switched here
  // without this step.
  auto ticket = session->begin_auth_transition();
  ASSERT_TRUE(ticket);
  ASSERT_TRUE(session->set_user(*ticket, "dr-b"));
  session->set_auth_token(app.token_for("dr-b"));
  // The service is up again, so the refusal comes from the clip's owner being dr-a and not from a
  // failed upload. The message is the same as when nothing is held.
  EXPECT_EQ(page->invoke("has_pending_dictation_retry").value, false);
  EXPECT_EQ(page->invoke("retry_pending_dictation").error(), "No saved recording to retry.");
  EXPECT_EQ(page->invoke("discard_pending_dictation").value, nullptr);
  EXPECT_EQ(page->invoke("has_pending_dictation_retry").value, false);
}

TEST_F(CloudProgram, ALiveDictationTypesItsTextWhileStreaming) {
  // Must come before dictate(), whose start and finish commands are the same for a clip and a live
  // session.
  ASSERT_TRUE(page->invoke("change_streaming_mode_enabled_setting", {{"enabled", true}}).ok);
  dictate();
  ASSERT_TRUE(wait_for_value("live world")) << desktop->value_of(field);
  ASSERT_TRUE(wait_idle());
  const auto protocols = dictation.live_protocols();
  ASSERT_EQ(protocols.size(), 1u);
  // The ticket travels in the socket's protocol list. One entry holding tk-1 shows that the
  // session ran on a single connection with its first ticket.
  EXPECT_EQ(protocols[0], "quillharbor-live.v1, ticket.tk-1");
  EXPECT_GT(dictation.live_audio_bytes(), 0u);
  const auto controls = dictation.live_control_messages();
  ASSERT_FALSE(controls.empty());
  EXPECT_EQ(controls.back(), R"({"type":"stop"})");
  // Typed once: the words are not doubled by the finish.
  const std::string value = desktop->value_of(field);
  // The first and last match coincide only if the word occurs once; the wait above rules out that
  // it is missing. Inserting the whole final text after the streamed words would separate them.
  EXPECT_EQ(value.find("live"), value.rfind("live")) << value;
}

// The live session cannot start: neither the live service nor its fallback answers.
void refuse_live_start(doubles::DictationDouble& dictation) {
  // Queued replies are used up by the requests they answer, so call this before dictate() and
  // again for another recording.
  dictation.queue_replies("/api/desktop/live-ticket", {{503, "live service down", "text/plain"}});
  dictation.queue_replies("/api/desktop/soniox-token", {{503, "fallback service down", "text/plain"}});
}

TEST_F(CloudProgram, ALiveDictationThatCannotStartIsSentAsAClip) {
  ASSERT_TRUE(page->invoke("change_streaming_mode_enabled_setting", {{"enabled", true}}).ok);
  refuse_live_start(dictation);
  dictation.set_dictate_answer("said while the live service was away");
  dictate();
  ASSERT_TRUE(wait_for_value("said while the live service was away")) << desktop->value_of(field);
  ASSERT_TRUE(wait_idle());
  // No socket was opened, so the text in the field can only have come through the clip upload.
  EXPECT_TRUE(dictation.live_protocols().empty());
  const auto uploads = dictation.calls("/v1/dictate");
  ASSERT_EQ(uploads.size(), 1u);
  // The whole recording, from its first second on.
  EXPECT_GT(uploads[0].body.size(), 44u + 2u * 16000u);
}

// Here the recording passes through two fallbacks: the live start fails and it becomes a clip,
// then the upload fails and the clip is held. The audio must survive both for the retry to deliver
// it.
TEST_F(CloudProgram, ALiveDictationThatCannotStartIsHeldWhenTheCloudIsUnreachable) {
  ASSERT_TRUE(page->invoke("change_streaming_mode_enabled_setting", {{"enabled", true}}).ok);
  refuse_live_start(dictation);
  dictation.set_dictate_down(true);
  dictation.set_dictate_answer("the held live recording arrives");
  dictate();
  ASSERT_TRUE(page->wait_for_event("dictation-offline-pending", 1, 20s));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(page->invoke("has_pending_dictation_retry").value, true);
  dictation.set_dictate_down(false);
  auto retried = page->invoke("retry_pending_dictation");
  ASSERT_TRUE(retried.ok) << retried.value;
  EXPECT_NE(retried.value.get<std::string>().find("held live recording arrives"), std::string::npos) << retried.value;
}

}  // namespace
}  // namespace qh
