// The language-model sidecar's manager: the request lines on the wire, the reply handling, the
// start with its readiness checks, shutdown, and the stand-in sidecar program end to end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/log.hpp"
#include "managers/llm_sidecar.hpp"
#include "platform/loopback_tcp.hpp"
#include "platform/sim/sim_process.hpp"
#include "scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace qh {
namespace {

using namespace std::chrono_literals;
using llm_sidecar::LlmSidecarManager;

llm_sidecar::Timing quick_timing() {
  llm_sidecar::Timing t;
  t.spawn_pause = 10ms;
  t.retry_pause = 10ms;
  t.read_timeout = 2s;
  t.shutdown_grace = 10ms;
  return t;
}

// A manager whose "executable" sits in `folder`; the sidecar is looked for beside it.
llm_sidecar::ManagerOptions options_in(const std::filesystem::path& folder, std::uint16_t port,
                                       std::shared_ptr<platform::ProcessSpawner> spawner) {
  llm_sidecar::ManagerOptions o;
  o.models_dir = folder / "models";
  o.port = port;
  o.spawner = std::move(spawner);
  // The file named here is not created: the manager needs the path just for its parent folder,
  // where it looks for the sidecar.
  o.executable_path = [folder]() -> Result<std::filesystem::path> { return folder / "quillharbor"; };
  o.timing = quick_timing();
  return o;
}

// Creates missing parent folders first, since opening the file for writing would otherwise fail
// silently. One byte is enough where a test needs the file merely to exist.
void touch(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// The keys are given in a different order than they are written, for example type, prompt,
// max_tokens becoming max_tokens, prompt, type. Line feeds inside a text are escaped, so a request
// stays on one line whatever the transcript holds.
TEST(SidecarRequest, EachRequestIsOneCompactLineWithItsKeysInAscendingOrder) {
  struct Case {
    json request;
    const char* line;
  };
  const Case cases[] = {
      {{{"type", "Generate"}, {"prompt", "abc"}, {"max_tokens", 5}},
       R"({"max_tokens":5,"prompt":"abc","type":"Generate"})"},
      {{{"type", "LoadModel"}, {"filename", "m.gguf"}, {"models_dir", "/d/models"}},
       R"({"filename":"m.gguf","models_dir":"/d/models","type":"LoadModel"})"},
      {{{"type", "GenerateMedicalNote"},
        {"transcript", "t\n\"q\"\\"},
        {"template_name", "SOAP"},
        {"template_content", "S:\r\nO:"}},
       R"({"template_content":"S:\r\nO:","template_name":"SOAP","transcript":"t\n\"q\"\\","type":"GenerateMedicalNote"})"},
      {{{"type", "UnloadModel"}}, R"({"type":"UnloadModel"})"},
      {{{"type", "IsLoaded"}}, R"({"type":"IsLoaded"})"},
      {{{"type", "Shutdown"}}, R"({"type":"Shutdown"})"},
      // A models directory that is not valid UTF-8 travels with U+FFFD in place of the bad byte.
      {{{"type", "LoadModel"}, {"filename", "m"}, {"models_dir", "/d/\xff"}},
       "{\"filename\":\"m\",\"models_dir\":\"/d/\xEF\xBF\xBD\",\"type\":\"LoadModel\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(llm_sidecar::serialize_request(c.request), c.line);
}

TEST(SidecarResponse, ReadsSuccessAndErrorAndRefusesEverythingElse) {
  struct Case {
    const char* line;
    // An empty optional means failure, which differs from a present JSON null: a Success reply
    // with `"data":null` parses and yields null.
    std::optional<json> data;  // none: fails with `error`
    const char* error;
  };
  const char* unreadable = "Failed to parse sidecar response";
  // Extra keys are accepted, but a missing `data` is not the same as a null one and fails. A
  // repeated `status` or `data` is refused too, although a plain JSON parse would quietly keep a
  // single value, and so is a second value after the first.
  const Case cases[] = {
      {R"({"status":"Success","data":{"text":"hi"}})", json{{"text", "hi"}}, ""},
      {R"({"data":5,"extra":true,"status":"Success"})", json(5), ""},
      {R"({"status":"Success","data":null})", json(nullptr), ""},
      {R"({"status":"Error","message":"out of memory"})", std::nullopt, "Sidecar error: out of memory"},
      {R"({"status":"Success"})", std::nullopt, unreadable},
      {R"({"status":"Error"})", std::nullopt, unreadable},
      {R"({"status":"Error","message":3})", std::nullopt, unreadable},
      {R"({"status":"Done","data":1})", std::nullopt, unreadable},
      {R"({"status":1,"data":1})", std::nullopt, unreadable},
      {R"({"data":1})", std::nullopt, unreadable},
      {R"({"status":"Success","status":"Success","data":1})", std::nullopt, unreadable},
      {R"({"status":"Success","data":1,"data":2})", std::nullopt, unreadable},
      {R"({"status":"Success","data":1} {"status":"Success","data":2})", std::nullopt, unreadable},
      {R"([1,2])", std::nullopt, unreadable},
      {R"(not json)", std::nullopt, unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto parsed = llm_sidecar::parse_response(c.line);
    if (c.data) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(*parsed, *c.data);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

// The manager's initialiser reads the folder, the server's port and the spawner, so it must stay
// the last member: members are built in the order they are declared.
class ManagerOnScriptedServer : public ::testing::Test {
 protected:
  test::TempDir dir{"qh-sidecar-"};
  test::ScriptedServer server;
  std::shared_ptr<platform::sim::SimProcessSpawner> spawner = std::make_shared<platform::sim::SimProcessSpawner>();
  LlmSidecarManager manager{options_in(dir.path(), server.port(), spawner)};
};

// Four calls give four entries, one per connection, each ending in the line feed that closes the
// request. The transcript's own line break arrives as an escaped `\n`, not as a second line.
TEST_F(ManagerOnScriptedServer, WritesOneRequestLinePerConnectionAndReadsTheReply) {
  server.reply("{\"status\":\"Success\",\"data\":{\"text\":\"done\"}}\n");
  auto text = manager.generate("abc", 5);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "done");
  server.reply("{\"status\":\"Success\",\"data\":{\"text\":\"note\"}}\n");
  ASSERT_TRUE(manager.generate_medical_note("line one\nline two", "SOAP", "S:\nO:"));
  server.reply("{\"status\":\"Success\",\"data\":{\"loaded\":true}}\n");
  auto loaded = manager.is_model_loaded();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(*loaded);
  ASSERT_TRUE(manager.unload_model());
  EXPECT_EQ(server.requests(),
            (std::vector<std::string>{
                "{\"max_tokens\":5,\"prompt\":\"abc\",\"type\":\"Generate\"}\n",
                "{\"template_content\":\"S:\\nO:\",\"template_name\":\"SOAP\",\"transcript\":\"line one\\nline two\","
                "\"type\":\"GenerateMedicalNote\"}\n",
                "{\"type\":\"IsLoaded\"}\n",
                "{\"type\":\"UnloadModel\"}\n",
            }));
  // None of these starts a sidecar.
  EXPECT_TRUE(spawner->spawned().empty());
}

TEST_F(ManagerOnScriptedServer, ReplyLinesAndTheirFailures) {
  struct Case {
    const char* name;
    std::string reply;
    std::string expected;  // "text:<t>" or the error text
  };
  // Lines holding nothing but white space are skipped, so in the first case three are passed over
  // before the reply. A final line without a line feed still counts, and anything after the first
  // full line is ignored. The 20000-character text makes sure that a reply may be longer than one
  // small read. The byte FF fails as a read error rather than a parse error, so the encoding is
  // checked before the JSON.
  const Case cases[] = {
      {"blank lines first", "\n  \r\n\t\n{\"status\":\"Success\",\"data\":{\"text\":\"a\"}}\n", "text:a"},
      {"carriage return and line feed", "{\"status\":\"Success\",\"data\":{\"text\":\"b\"}}\r\n", "text:b"},
      {"end of stream without line feed", "{\"status\":\"Success\",\"data\":{\"text\":\"c\"}}", "text:c"},
      {"only the first line is read", "{\"status\":\"Success\",\"data\":{\"text\":\"d\"}}\ngarbage\n", "text:d"},
      {"a long line", "{\"status\":\"Success\",\"data\":{\"text\":\"" + std::string(20000, 'x') + "\"}}\n",
       "text:" + std::string(20000, 'x')},
      {"closed without a line", "", "Sidecar closed connection without a response"},
      {"only blank lines", "\n\n", "Sidecar closed connection without a response"},
      {"two values on the line", "{\"status\":\"Success\",\"data\":1} 2\n", "Failed to parse sidecar response"},
      {"not JSON", "{not json\n", "Failed to parse sidecar response"},
      {"an error reply", "{\"status\":\"Error\",\"message\":\"no model\"}\n", "Sidecar error: no model"},
      {"text not a string", "{\"status\":\"Success\",\"data\":{\"text\":5}}\n", "Invalid response format"},
      {"data not an object", "{\"status\":\"Success\",\"data\":\"text\"}\n", "Invalid response format"},
      {"bytes that are not UTF-8", "{\"status\":\"Success\",\"data\":{\"text\":\"\xff\"}}\n",
       "Failed to read response from sidecar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.reply(c.reply);
    auto text = manager.generate("p", 1);
    if (c.expected.starts_with("text:")) {
      ASSERT_TRUE(text) << text.error();
      // Drops the five characters of "text:" and compares the rest with the generated text.
      EXPECT_EQ(*text, c.expected.substr(5));
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error(), c.expected);
    }
  }
  // A Success reply whose data lacks `loaded` is an error, not taken as "not loaded".
  server.reply("{\"status\":\"Success\",\"data\":{}}\n");
  auto loaded = manager.is_model_loaded();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "Invalid response format");
}

// The server accepts the request and stays silent, so this test lasts about as long as the
// two-second read timeout. The message is the same one that undecodable bytes give.
TEST_F(ManagerOnScriptedServer, AReplyThatDoesNotComeInTimeFails) {
  server.never_answer();
  auto text = manager.generate("p", 1);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "Failed to read response from sidecar");
}

TEST_F(ManagerOnScriptedServer, LogLinesCarrySizesAndOutcomesButNeverThePromptOrTheNote) {
  // Must exist before the calls, since it gathers the lines logged while it is alive.
  log::ScopedCapture capture;
  server.reply("{\"status\":\"Success\",\"data\":{\"text\":\"NOTE-Jane-Doe-diabetic\"}}\n");
  ASSERT_TRUE(manager.generate_medical_note("PATIENT-Jane-Doe says", "SOAP", "TEMPLATE-BODY"));
  server.reply("{\"status\":\"Error\",\"message\":\"bad\"}\n");
  ASSERT_FALSE(manager.generate("PROMPT-Jane-Doe", 3));
  // The name occurs in the transcript, in the returned note and in the prompt, so one search
  // covers all three.
  EXPECT_FALSE(capture.sink().contains("Jane"));
  EXPECT_FALSE(capture.sink().contains("TEMPLATE-BODY"));
  EXPECT_TRUE(capture.sink().contains("📤 Sending request to sidecar: GenerateMedicalNote"));
  // "NOTE-Jane-Doe-diabetic" has 22 characters; the length is logged in place of the text.
  EXPECT_TRUE(capture.sink().contains("✅ Medical note generated: 22 chars"));
}

TEST_F(ManagerOnScriptedServer, StartSpawnsTheProgramBesideTheExecutableWithThePortAndChecksItListens) {
  touch(dir.path() / "burn-sidecar");
  ASSERT_TRUE(manager.start());
  ASSERT_EQ(spawner->spawned().size(), 1u);
  const auto spawned = spawner->spawned()[0];
  EXPECT_EQ(spawned.program, dir.path() / "burn-sidecar");
  EXPECT_EQ(spawned.args, std::vector<std::string>{std::to_string(server.port())});
  EXPECT_TRUE(spawned.extra_env.empty());
  EXPECT_FALSE(spawned.null_output);
  // The readiness check connects and closes without sending, so it is counted here and does not
  // appear among the requests.
  EXPECT_EQ(server.empty_connections(1), 1);
  EXPECT_TRUE(manager.holds_process());

  // Running: a second start contacts nothing.
  ASSERT_TRUE(manager.start());
  EXPECT_EQ(spawner->spawned().size(), 1u);
  // Still 1: a start that finds its process running returns without another readiness check.
  EXPECT_EQ(server.empty_connections(), 1);
}

TEST_F(ManagerOnScriptedServer, ASidecarThatEndedIsStartedAgainInsteadOfReportedAsRunning) {
  touch(dir.path() / "burn-sidecar");
  ASSERT_TRUE(manager.start());
  // Ends the first child behind the manager's back, so the manager still holds it and has to ask
  // whether it is alive.
  spawner->exit_child(0, 101);
  ASSERT_TRUE(manager.start());
  EXPECT_EQ(spawner->spawned().size(), 2u);
  // Each of the two spawns was followed by its own readiness check.
  EXPECT_EQ(server.empty_connections(2), 2);
}

TEST(LlmSidecarManager, AMissingProgramFailsWithItsFullPathAndLeavesNothingRunning) {
  test::TempDir dir("qh-sidecar-");
  auto spawner = std::make_shared<platform::sim::SimProcessSpawner>();
  // Port 1 is just a filler: the missing file stops the start before any connection is tried.
  LlmSidecarManager manager(options_in(dir.path(), 1, spawner));
  auto started = manager.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            "Sidecar binary not found at: " + (dir.path() / "burn-sidecar").string() + ". Build may be incomplete.");
  EXPECT_FALSE(manager.holds_process());
  EXPECT_TRUE(spawner->spawned().empty());
  // Loading starts first, so it fails the same way.
  auto loaded = manager.load_model("m.gguf");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), started.error());
}

TEST(LlmSidecarManager, FailuresOfTheExecutablePathAndOfTheSpawn) {
  test::TempDir dir("qh-sidecar-");
  touch(dir.path() / "burn-sidecar");
  auto spawner = std::make_shared<platform::sim::SimProcessSpawner>();
  auto options = options_in(dir.path(), 1, spawner);
  options.executable_path = []() -> Result<std::filesystem::path> { return Err("no executable"); };
  EXPECT_EQ(LlmSidecarManager(options).start().error(), "no executable");
  // A bare file name has an empty parent path, which leaves no folder to look in; this is reported
  // instead of searching the current directory.
  options.executable_path = []() -> Result<std::filesystem::path> { return std::filesystem::path("quillharbor"); };
  EXPECT_EQ(LlmSidecarManager(options).start().error(), "No parent dir");

  // Set after the two cases above, which fail before the spawner is reached. The spawner's own
  // reason does not appear in the returned text.
  spawner->fail_spawns("Permission denied");
  LlmSidecarManager manager(options_in(dir.path(), 1, spawner));
  EXPECT_EQ(manager.start().error(), "Failed to spawn sidecar process");
  EXPECT_FALSE(manager.holds_process());
}

// A sidecar program beside the executable, and nothing listening on the manager's port.
class ManagerWithoutListener : public ::testing::Test {
 protected:
  // Runs after the members are built, so the file appears later than the manager. That works
  // because the manager looks for it when it starts, not when it is constructed.
  void SetUp() override { touch(dir.path() / "burn-sidecar"); }
  test::TempDir dir{"qh-sidecar-"};
  std::shared_ptr<platform::sim::SimProcessSpawner> spawner = std::make_shared<platform::sim::SimProcessSpawner>();
  // The port was free when asked for and nobody listens on it, so connections are refused at once
  // instead of timing out.
  LlmSidecarManager manager{options_in(dir.path(), platform::loopback::find_free_port().value_or(1), spawner)};
};

TEST_F(ManagerWithoutListener, ASidecarThatNeverListensIsEndedAndTheNextStartTriesAgain) {
  auto started = manager.start();
  ASSERT_FALSE(started);
  // A failed start adds the system's reason to the message, while a failed request, tested below,
  // gives the bare text.
  EXPECT_EQ(started.error(), "Failed to connect to sidecar: Connection refused");
  EXPECT_TRUE(spawner->child(0)->killed);
  // Killing is not enough: the child must also be waited for, or it would stay behind as a zombie
  // process.
  EXPECT_TRUE(spawner->child(0)->waited);
  EXPECT_FALSE(manager.holds_process());
  ASSERT_FALSE(manager.start());
  // The failed start left no process behind, so the second one spawns again rather than reporting
  // a running sidecar.
  EXPECT_EQ(spawner->spawned().size(), 2u);
}

// Each of these needs a sidecar that is already up. They report the failed connection and leave
// starting to the caller, even though the program file is there to be run.
TEST_F(ManagerWithoutListener, RequestsWithoutASidecarFailToConnectAndStartNothing) {
  EXPECT_EQ(manager.generate("p", 1).error(), "Failed to connect to sidecar");
  EXPECT_EQ(manager.generate_medical_note("t", "n", "c").error(), "Failed to connect to sidecar");
  EXPECT_EQ(manager.unload_model().error(), "Failed to connect to sidecar");
  EXPECT_EQ(manager.is_model_loaded().error(), "Failed to connect to sidecar");
  EXPECT_TRUE(spawner->spawned().empty());
}

TEST(LlmSidecarManager, AModelFileNameMustBeOnePlainFileName) {
  test::TempDir dir("qh-sidecar-");
  touch(dir.path() / "burn-sidecar");
  auto spawner = std::make_shared<platform::sim::SimProcessSpawner>();
  LlmSidecarManager manager(options_in(dir.path(), 1, spawner));
  // Covers empty and dot names, relative and absolute paths, and a backslash, which is refused
  // even where it is not a path separator. The last name is built with an explicit length of 7
  // because the constructor would otherwise stop at the zero byte and test just "m".
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "../secrets.gguf", "sub/m.gguf", "/etc/passwd",
                                                          "a\\b.gguf", std::string("m\0.gguf", 7)}) {
    SCOPED_TRACE(name);
    auto loaded = manager.load_model(name);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "Invalid model file name: it must be a plain file name");
  }
  // The program file exists, so an empty list shows that the name is checked before the sidecar is
  // started.
  EXPECT_TRUE(spawner->spawned().empty());
}

TEST(LlmSidecarManager, ShutdownKillsASidecarThatKeepsRunningAfterItsAnswer) {
  test::TempDir dir("qh-sidecar-");
  touch(dir.path() / "burn-sidecar");
  test::ScriptedServer server;
  auto spawner = std::make_shared<platform::sim::SimProcessSpawner>();
  LlmSidecarManager manager(options_in(dir.path(), server.port(), spawner));
  ASSERT_TRUE(manager.start());
  // The simulated child does not end by itself, so after the answer to the request and the grace
  // period the manager has to kill it and wait for it.
  manager.shutdown();
  EXPECT_EQ(server.requests(), std::vector<std::string>{"{\"type\":\"Shutdown\"}\n"});
  EXPECT_TRUE(spawner->child(0)->killed);
  EXPECT_TRUE(spawner->child(0)->waited);
  EXPECT_FALSE(manager.holds_process());
}

TEST(LlmSidecarManager, ShutdownWithoutASidecarLogsOnlyItsTwoLines) {
  test::TempDir dir("qh-sidecar-");
  auto port = platform::loopback::find_free_port();
  ASSERT_TRUE(port);
  LlmSidecarManager manager(options_in(dir.path(), *port, std::make_shared<platform::sim::SimProcessSpawner>()));
  log::ScopedCapture capture;
  manager.shutdown();
  std::vector<std::string> info;
  for (const auto& r : capture.sink().records()) {
    // Entries below info are left out, so the failed connection may be logged at a lower level
    // without breaking the comparison.
    if (r.level >= log::Level::info) info.push_back(r.message);
  }
  EXPECT_EQ(info, (std::vector<std::string>{"🛑 Shutting down LLM sidecar", "✅ Sidecar shutdown complete"}));
}

// The stand-in sidecar program, run for real beside a pretend executable.
class FakeSidecarProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* fake = std::getenv("QH_FAKE_SIDECAR");
    ASSERT_NE(fake, nullptr);
    std::filesystem::copy_file(fake, dir.path() / "burn-sidecar");
    touch(dir.path() / "models" / "tiny.gguf");
    auto port = platform::loopback::find_free_port();
    ASSERT_TRUE(port);
    auto options = options_in(dir.path(), *port, platform::make_process_spawner());
    // A real process needs time to start and open its port, so the pauses are ten times longer
    // than with the simulated spawner.
    options.timing.spawn_pause = 100ms;
    options.timing.retry_pause = 100ms;
    manager = std::make_unique<LlmSidecarManager>(options);
  }
  // These variables belong to the whole test process and are inherited by every sidecar spawned
  // later. Clearing them here works even when an assertion ends a test early.
  void TearDown() override {
    ::unsetenv("FAKE_SIDECAR_MODE");
    ::unsetenv("FAKE_SIDECAR_LOG");
  }

  test::TempDir dir{"qh-sidecar-"};
  // Held by pointer because the port is known only in SetUp. Declared after the folder, so the
  // manager is destroyed before the folder with the running program.
  std::unique_ptr<LlmSidecarManager> manager;
};

TEST_F(FakeSidecarProgram, LoadsAModelGeneratesAndShutsDownThenStartsAgainOnTheSamePort) {
  ::setenv("FAKE_SIDECAR_LOG", (dir.path() / "requests.log").c_str(), 1);
  // Starts the program and then loads, so the log variable had to be set first: a child gets its
  // environment when it is spawned.
  ASSERT_TRUE(manager->load_model("tiny.gguf"));
  auto loaded = manager->is_model_loaded();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(*loaded);
  auto note = manager->generate_medical_note("cough for 3 days", "SOAP", "S:\nO:");
  ASSERT_TRUE(note) << note.error();
  EXPECT_EQ(*note, "Note (SOAP): cough for 3 days");
  // The program stays up and reports the missing file itself; the manager passes that message on
  // behind its "Sidecar error: " prefix.
  auto missing = manager->load_model("absent.gguf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Sidecar error: Model file not found: absent.gguf");

  const auto port = manager->port();
  manager->shutdown();
  EXPECT_FALSE(manager->holds_process());
  // Nothing listens once the program has ended, and a generation does not bring it back.
  EXPECT_EQ(manager->generate("p", 1).error(), "Failed to connect to sidecar");
  ASSERT_TRUE(manager->start());
  EXPECT_EQ(manager->port(), port);
  EXPECT_TRUE(manager->generate("again", 2).has_value());

  // The log is appended to by both runs, so its first line is the first request of the first run.
  // Readiness checks send no line and are therefore not in it.
  std::ifstream log(dir.path() / "requests.log");
  std::string first;
  std::getline(log, first);
  EXPECT_EQ(first, "{\"filename\":\"tiny.gguf\",\"models_dir\":\"" + (dir.path() / "models").string() +
                       "\",\"type\":\"LoadModel\"}");
}

TEST_F(FakeSidecarProgram, AnotherProgramOnThePortIsNotTakenForTheSidecar) {
  // Something else (an orphaned sidecar of an earlier run, say) already answers on the port.
  test::ScriptedServer other;
  // The reply is well formed on purpose: a manager that talked to the wrong program would succeed
  // and return "not ours", which the text check below would reveal.
  other.default_reply("{\"status\":\"Success\",\"data\":{\"text\":\"not ours\"}}\n");
  auto options = options_in(dir.path(), other.port(), platform::make_process_spawner());
  options.timing.spawn_pause = 100ms;
  options.timing.retry_pause = 100ms;
  LlmSidecarManager on_taken_port(options);
  ASSERT_TRUE(on_taken_port.start());
  // The manager moved to another port, so callers have to ask it for the port after a start
  // instead of relying on the one in the options.
  EXPECT_NE(on_taken_port.port(), other.port());
  auto text = on_taken_port.generate("p", 1);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "echo p / 1");
  on_taken_port.shutdown();
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(FakeSidecarProgram, ASidecarThatCrashedIsStartedAgain) {
  ::setenv("FAKE_SIDECAR_MODE", "crash-on-request", 1);
  ASSERT_TRUE(manager->start());
  // The program exits after reading the line and before writing, so the manager sees the
  // connection close with no reply.
  EXPECT_EQ(manager->generate("p", 1).error(), "Sidecar closed connection without a response");
  ::unsetenv("FAKE_SIDECAR_MODE");
  // The crashed process is noticed and replaced by the next start (the crash itself takes a
  // moment to be seen, so a start right after it may still find the process ending).
  Result<std::string> text = Err(std::string("not tried"));
  // Up to 200 tries with 10 ms between them, about two seconds of pauses. The mode was cleared
  // beforehand, so the replacement process answers normally.
  for (int i = 0; i < 200 && !text; ++i) {
    ASSERT_TRUE(manager->start());
    text = manager->generate("p", 1);
    if (!text) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "echo p / 1");
}

TEST_F(FakeSidecarProgram, FailureModesOfTheProgram) {
  struct Case {
    const char* mode;
    const char* error;
  };
  for (const Case& c : {Case{"close-early", "Sidecar closed connection without a response"},
                        Case{"bad-json", "Failed to parse sidecar response"}}) {
    SCOPED_TRACE(c.mode);
    ::setenv("FAKE_SIDECAR_MODE", c.mode, 1);
    ASSERT_TRUE(manager->start());
    EXPECT_EQ(manager->generate("p", 1).error(), c.error);
    manager->shutdown();
  }
  ::setenv("FAKE_SIDECAR_MODE", "never-listen", 1);
  auto started = manager->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Failed to connect to sidecar: Connection refused");
  // The program would sleep for a minute; the start gives up after its retries and does not keep
  // the process.
  EXPECT_FALSE(manager->holds_process());
}

TEST_F(FakeSidecarProgram, ASidecarThatIgnoresShutdownIsKilled) {
  ::setenv("FAKE_SIDECAR_MODE", "ignore-shutdown", 1);
  ASSERT_TRUE(manager->start());
  log::ScopedCapture capture;
  manager->shutdown();
  EXPECT_TRUE(capture.sink().contains("⚠️ Sidecar still running, forcing kill"));
  // The refused connection confirms that the process is gone, beyond what the log line claims.
  EXPECT_EQ(manager->generate("p", 1).error(), "Failed to connect to sidecar");
}

}  // namespace
}  // namespace qh
