// The chat-server commands on the simulated application: the unavailable manager of start-up, the
// start request's decoding, and note generation against the stand-in server.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "commands/uzu_sidecar.hpp"
#include "core/log.hpp"
#include "fake_chat_server.hpp"
#include "managers/uzu_sidecar.hpp"
#include "platform/sim/sim_process.hpp"
#include "ports/current_user.hpp"
#include "support/fake_current_user.hpp"
#include "support/fake_page.hpp"

namespace qh {
namespace {

using namespace std::chrono_literals;
using uzu_sidecar::UzuSidecarManager;

using FakeSession = test::FakeCurrentUser;

// Drives the chat-server commands by name through a fake page, so argument decoding, the sign-in
// check, the manager and the form of the answers are tested together. The base fixture holds the
// application and the session; each test hands it a manager through use() before the first call.
// The derived fixture supplies an available manager whose process is simulated, while a fake chat
// server on the loopback plays the program's HTTP side. For that to work, the start request has to
// name the fake server's port, which start() does. Tests then compare what the page receives with
// what the server recorded.
std::shared_ptr<commands::CommandTable> uzu_table() {
  auto table = std::make_shared<commands::CommandTable>();
  commands::register_uzu_sidecar_commands(*table);
  return table;
}

class UzuCommands : public ::testing::Test {
 protected:
  // Puts both the manager and the session under the application's management; the commands find
  // them there, so this has to come before any call().
  void use(std::shared_ptr<UzuSidecarManager> m) {
    manager = std::move(m);
    app.app().manage<UzuSidecarManager>(manager);
    app.app().manage<CurrentUserProvider>(session);
  }
  test::PageAnswer call(const std::string& command, json args = json::object()) {
    return page.invoke(command, std::move(args));
  }

  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  std::shared_ptr<UzuSidecarManager> manager;
  // Declared before the page, which is built on it; swapping the two would hand the page an
  // application that is not constructed yet.
  test::SimApp app{uzu_table()};
  test::FakePage page{app};
};

TEST_F(UzuCommands, TheUnavailableManagerOfThisPlatform) {
  use(UzuSidecarManager::new_unavailable("Local AI is not available on Windows yet."));
  const json start_args = {{"request", {{"model_path", "/m.gguf"}, {"port", nullptr}}}};
  const json note_args = {{"transcript", "t"}};

  // Signed out: the user is tested before availability.
  EXPECT_EQ(call("start_uzu_sidecar", start_args).error(), "Authentication required: No user logged in");
  EXPECT_EQ(call("get_uzu_auth_token").error(), "Authentication required: No user logged in");
  EXPECT_EQ(call("generate_uzu_medical_note", note_args).error(), "Authentication required: No user logged in");

  session->set("dr-a");
  // (The page sees the records as JSON values; their key order is checked where they are written.)
  EXPECT_EQ(
      call("initialize_uzu_sidecar").value,
      json::parse(R"({"success":true,"message":"Uzu sidecar manager initialized. Running: false","error":null})"));
  // Once signed in, the same request gets as far as the manager, whose reason is passed on without
  // a prefix.
  EXPECT_EQ(call("start_uzu_sidecar", start_args).error(), "Local AI is not available on Windows yet.");
  // Stopping succeeds although nothing was ever started.
  EXPECT_EQ(call("stop_uzu_sidecar").value,
            json::parse(R"({"success":true,"message":"Uzu sidecar stopped","error":null})"));
  // The query itself succeeds; the reason for being unavailable travels inside the status record,
  // not as a command error.
  EXPECT_EQ(
      call("get_uzu_status").value,
      json::parse(R"({"success":true,"status":{"is_running":false,"model_loaded":false,"model_name":null,"port":null,)"
                  R"("error":"Local AI is not available on Windows yet."}})"));
  EXPECT_TRUE(call("get_uzu_base_url").value.is_null());
  auto token = call("get_uzu_auth_token");
  ASSERT_TRUE(token.ok);
  EXPECT_TRUE(token.value.is_null());
  EXPECT_EQ(call("check_uzu_health").value, false);
  // Generation reports that nothing is running, not the reason given to new_unavailable().
  EXPECT_EQ(call("generate_uzu_medical_note", note_args).error(), "Uzu sidecar is not running");
  EXPECT_EQ(call("is_privacy_mode_available").value, false);
}

TEST(UzuCommandResult, IsWrittenInItsFieldOrder) {
  // Compares the written text, because a comparison of parsed values would not notice a changed
  // key order.
  EXPECT_EQ(commands::uzu_command_result("Uzu sidecar stopped").dump(),
            R"({"success":true,"message":"Uzu sidecar stopped","error":null})");
}

TEST_F(UzuCommands, TheStartRequestIsReadAsAnObjectOrATwoElementArray) {
  // The manager's "reason" serves as a marker: a case that ends with it was decoded and reached
  // the manager, while a decoding error ends earlier with the prefix.
  use(UzuSidecarManager::new_unavailable("reason"));
  session->set("dr-a");
  const std::string prefix = "invalid args `request` for command `start_uzu_sidecar`: ";
  // The port may be absent or null, and unknown keys are ignored in the object form. The array
  // form needs exactly two elements, even if the second is null. 65535 is the largest port that
  // fits; 70000 and -1 are numbers of the right type but out of range, so they are worded
  // differently from the string "80".
  const std::pair<json, std::string> cases[] = {
      {{{"model_path", "/m"}}, "reason"},
      {{{"model_path", "/m"}, {"port", 8080}, {"extra", 1}}, "reason"},
      {json::array({"/m", nullptr}), "reason"},
      {json::array({"/m", 65535}), "reason"},
      {json::object(), prefix + "missing field `model_path`"},
      {{{"model_path", 5}}, prefix + "invalid type: integer `5`, expected a string"},
      {{{"model_path", "/m"}, {"port", 70000}}, prefix + "invalid value: integer `70000`, expected u16"},
      {{{"model_path", "/m"}, {"port", -1}}, prefix + "invalid value: integer `-1`, expected u16"},
      {{{"model_path", "/m"}, {"port", "80"}}, prefix + "invalid type: string \"80\", expected u16"},
      {json::array({"/m"}), prefix + "invalid length 1, expected struct StartUzuRequest with 2 elements"},
      {json::array({"/m", 1, 2}), prefix + "invalid length 3, expected fewer elements in array"},
      {"path", prefix + "invalid type: string \"path\", expected struct StartUzuRequest"},
  };
  for (const auto& [request, error] : cases) {
    SCOPED_TRACE(request.dump());
    EXPECT_EQ(call("start_uzu_sidecar", {{"request", request}}).error(), error);
  }
  EXPECT_EQ(
      call("start_uzu_sidecar").error(),
      "invalid args `request` for command `start_uzu_sidecar`: command start_uzu_sidecar missing required key request");
}

class AvailableUzuCommands : public UzuCommands {
 protected:
  void SetUp() override {
    // The start checks that the model path exists, so a file has to be there; these tests depend
    // on its name, not on its content.
    std::ofstream(dir.path() / "model.gguf") << "weights";
    uzu_sidecar::AvailableOptions o;
    o.binary_path = "/opt/uzu/server";
    o.spawner = spawner;
    // Short times keep the failing cases quick: a start that nothing answers goes through 30
    // attempts before it gives up.
    o.timing.readiness_pause = 1ms;
    o.timing.probe_timeout = 500ms;
    // This limit appears in the timeout message as "1 seconds" and has to stay below the 3 s delay
    // used in GenerationFailures.
    o.timing.generation_timeout = 1s;
    use(UzuSidecarManager::new_available(o));
    // The token is read from the manager whenever the callback runs, not copied here, since
    // nothing has been started yet at this point.
    server.expect_token([this]() -> std::optional<std::string> { return manager->auth_token(); });
    session->set("dr-a");
  }
  // Names the fake server's port, so the wait for readiness meets a server that answers although
  // the spawned process is only simulated. A failed ASSERT leaves just this helper; the calling
  // test goes on.
  void start() {
    auto started = call("start_uzu_sidecar", {{"request", {{"model_path", model()}, {"port", server.port()}}}});
    ASSERT_TRUE(started.ok) << started.value;
    EXPECT_EQ(started.value["message"], "Uzu sidecar started on port " + std::to_string(server.port()));
  }
  std::string model() const { return (dir.path() / "model.gguf").string(); }

  test::TempDir dir{"qh-uzu-cmd-"};
  // As a member of the derived class it is destroyed before the base's manager, which its token
  // callback reads.
  test::FakeChatServer server;
  std::shared_ptr<platform::sim::SimProcessSpawner> spawner = std::make_shared<platform::sim::SimProcessSpawner>();
};

TEST_F(AvailableUzuCommands, StartStatusAndStop) {
  EXPECT_EQ(call("is_privacy_mode_available").value, true);
  EXPECT_EQ(call("check_uzu_health").value, false);
  start();
  // The model name is the last part of the path given at the start, without its directory.
  EXPECT_EQ(call("get_uzu_status").value["status"],
            json::parse(R"({"is_running":true,"model_loaded":true,"model_name":"model.gguf","port":)" +
                        std::to_string(server.port()) + R"(,"error":null})"));
  EXPECT_EQ(call("get_uzu_base_url").value, "http://127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(call("get_uzu_auth_token").value, *manager->auth_token());
  EXPECT_EQ(call("check_uzu_health").value, true);
  EXPECT_EQ(call("initialize_uzu_sidecar").value["message"], "Uzu sidecar manager initialized. Running: true");
  EXPECT_TRUE(call("stop_uzu_sidecar").ok);
  EXPECT_TRUE(call("get_uzu_base_url").value.is_null());
}

TEST_F(AvailableUzuCommands, StartFailuresCarryTheirPrefix) {
  const std::string missing = (dir.path() / "none.gguf").string();
  EXPECT_EQ(call("start_uzu_sidecar", {{"request", {{"model_path", missing}, {"port", server.port()}}}}).error(),
            "Failed to start Uzu sidecar: Model path does not exist: " + missing);
  // Port 0 fits the request's number type, so decoding lets it through and the manager refuses it,
  // hence the start prefix instead of an argument error.
  EXPECT_EQ(call("start_uzu_sidecar", {{"request", {{"model_path", model()}, {"port", 0}}}}).error(),
            "Failed to start Uzu sidecar: Invalid port: 0");
  // Without a port a free one is chosen (nothing answers there, so the wait ends the start).
  auto picked = call("start_uzu_sidecar", {{"request", json::array({model(), nullptr})}});
  EXPECT_TRUE(picked.error().starts_with("Failed to start Uzu sidecar: Uzu server failed to start after 30 attempts: "))
      << picked.value;
  // One spawn for three starts: the missing model and port 0 were refused before any process was
  // created, so entry 0 belongs to the start that chose its own port.
  ASSERT_EQ(spawner->spawned().size(), 1u);
  EXPECT_NE(spawner->spawned()[0].args[1], std::to_string(server.port()));
}

TEST_F(AvailableUzuCommands, GeneratesANoteFromTheTranscriptAndTemplate) {
  start();
  // The answer carries both things that have to be cleaned: a reasoning block with blank lines
  // after it and a mangled dash, which comes out as a plain "-".
  server.answer_content(
      "<think>list problems</think>\n\n## Assessment\nStable \xC3\xA2\xE2\x82\xAC\xE2\x80\x9C improving");
  // Opened before the call, so that the lines logged during generation are caught.
  log::ScopedCapture capture;
  auto note = call("generate_uzu_medical_note", {{"transcript", "Jane Doe reports cough"},
                                                 {"templateName", "SOAP"},
                                                 {"templateContent", "S:\nO:"},
                                                 {"maxTokens", 256}});
  ASSERT_TRUE(note.ok) << note.value;
  EXPECT_EQ(note.value, "## Assessment\nStable - improving");
  const auto sent = server.requests().back();
  EXPECT_EQ(sent.token, manager->auth_token());
  const auto prompts = commands::build_note_prompts("Jane Doe reports cough", std::string("S:\nO:"));
  // Only the passing on of transcript, template and limit is checked here, by building the
  // expected body with the same functions; their exact texts are pinned in note_prompts_test.cpp.
  EXPECT_EQ(sent.body, commands::note_request_body(prompts, 256));
  EXPECT_TRUE(capture.sink().contains("Using template: SOAP"));
  // The count is of the cleaned note: 13 for the heading, 1 for the line feed and 18 for "Stable -
  // improving" make 32.
  EXPECT_TRUE(capture.sink().contains("Medical note generated successfully (32 characters)"));
  // Rule for the log: the template's name and the note's length may appear, words of the
  // transcript may not.
  EXPECT_FALSE(capture.sink().contains("Jane"));

  // Null counts as absent for the optional arguments, so the body carries the default limit and
  // the system message has no template part.
  auto plain =
      call("generate_uzu_medical_note", {{"transcript", "t"}, {"templateName", nullptr}, {"maxTokens", nullptr}});
  ASSERT_TRUE(plain.ok) << plain.value;
  EXPECT_EQ(server.requests().back().body,
            commands::note_request_body(commands::build_note_prompts("t", std::nullopt), std::nullopt));
}

TEST_F(AvailableUzuCommands, GenerationFailures) {
  start();
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;  // a prefix when it ends with "…"
  };
  // Three kinds of failure are kept apart: a status that is not a success, a body that is not
  // JSON, and valid JSON without a string at the expected place. The code 599 has no standard
  // phrase, so a fixed placeholder stands in for it.
  const Case cases[] = {
      {"unauthorised", 401, "{}", "Uzu API error: 401 Unauthorized"},
      {"server error", 500, "{}", "Uzu API error: 500 Internal Server Error"},
      {"unknown status", 599, "{}", "Uzu API error: 599 <unknown status code>"},
      {"not JSON", 200, "{oops", "Failed to parse Uzu response: error decoding response body: …"},
      {"content null", 200, R"({"choices":[{"message":{"content":null}}]})", "Invalid response format from Uzu"},
      {"content a number", 200, R"({"choices":[{"message":{"content":5}}]})", "Invalid response format from Uzu"},
      {"no choices", 200, R"({"choices":[]})", "Invalid response format from Uzu"},
      {"choices not an array", 200, R"({"choices":{}})", "Invalid response format from Uzu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.answer(c.status, c.body);
    const auto error = call("generate_uzu_medical_note", {{"transcript", "t"}}).error();
    if (c.error.ends_with("…")) {
      // The "…" mark takes three bytes in UTF-8, so three are cut off before the rest is compared
      // as a prefix.
      EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - 3))) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
  // A server that stops answering: the generation is bounded and says so.
  server.answer(200, R"({"choices":[{"message":{"content":"late"}}]})", 3s);
  EXPECT_EQ(call("generate_uzu_medical_note", {{"transcript", "t"}}).error(),
            "Local AI did not answer within 1 seconds. Please try again.");
  // After a stop nothing is sent.
  EXPECT_TRUE(call("stop_uzu_sidecar").ok);
  // Counted after the stop, so an unchanged number shows that the call was refused without
  // reaching the server.
  const auto before = server.requests().size();
  EXPECT_EQ(call("generate_uzu_medical_note", {{"transcript", "t"}}).error(), "Uzu sidecar is not running");
  EXPECT_EQ(server.requests().size(), before);
}

TEST_F(AvailableUzuCommands, AHealthProbeRefusedByTheServerIsFalse) {
  start();
  // Swapped only after the start, which still ran with the manager's own token expected. The
  // manager keeps sending that token, the server now refuses it, and the command answers false
  // instead of failing.
  server.expect_token([] { return std::optional<std::string>("not the secret"); });
  EXPECT_EQ(call("check_uzu_health").value, false);
}

}  // namespace
}  // namespace qh
