// The sidecar commands on the simulated application: the manager cell, the order of the checks,
// the failure prefixes and the fair order of waiting commands.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "commands/llm_sidecar.hpp"
#include "platform/sim/sim_process.hpp"
#include "ports/current_user.hpp"
#include "scripted_server.hpp"
#include "support/fake_current_user.hpp"
#include "support/fake_page.hpp"

namespace qh {
namespace {

using namespace std::chrono_literals;

using FakeSession = test::FakeCurrentUser;

// Drives the sidecar commands by name through a fake page on the simulated application and
// compares the value or error text each call gives back. The fixture registers a cell holding a
// function that builds a manager; the initialise command runs it, and the resulting manager talks
// to a scripted server and starts its process through a simulated spawner. Tests steer an outcome
// by changing the user, the creation flag or the queued reply before the call, then read the
// request lines back from the server.
std::shared_ptr<commands::CommandTable> sidecar_table() {
  auto table = std::make_shared<commands::CommandTable>();
  commands::register_llm_sidecar_commands(*table);
  return table;
}

class SidecarCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manager looks for this file beside its executable path, so starting would fail without
    // it. Its content does not matter because the spawner is simulated.
    std::ofstream(folder.path() / "burn-sidecar") << "x";
    cell = std::make_shared<commands::LlmSidecarCell>(
        [this](const AppHandle&) -> Result<std::shared_ptr<llm_sidecar::LlmSidecarManager>> {
          // Counted before the failure check, so a creation that fails is included in the total.
          ++created;
          if (fail_creation) return Err("No available ports");
          llm_sidecar::ManagerOptions o;
          o.models_dir = folder.path() / "models";
          o.port = server.port();
          o.spawner = spawner;
          o.executable_path = [dir = folder.path()]() -> Result<std::filesystem::path> { return dir / "quillharbor"; };
          // Millisecond pauses keep the tests short; the read timeout stays at two seconds so that
          // a slow machine does not fail a reply that is on its way.
          o.timing.spawn_pause = 1ms;
          o.timing.read_timeout = 2s;
          o.timing.shutdown_grace = 1ms;
          return std::make_shared<llm_sidecar::LlmSidecarManager>(o);
        });
    app.app().manage<commands::LlmSidecarCell>(cell);
    app.app().manage<CurrentUserProvider>(session);
    session->set("alice");
  }

  test::PageAnswer call(const std::string& command, json args = json::object()) {
    return page.invoke(command, std::move(args));
  }

  test::TempDir folder{"qh-sidecar-cmd-"};
  test::ScriptedServer server;
  std::shared_ptr<platform::sim::SimProcessSpawner> spawner = std::make_shared<platform::sim::SimProcessSpawner>();
  std::shared_ptr<commands::LlmSidecarCell> cell;
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  int created = 0;
  bool fail_creation = false;
  // Declared after the server, spawner, cell and session, so the application and its page are
  // destroyed first, while everything the creation function reaches through `this` still exists.
  test::SimApp app{sidecar_table()};
  test::FakePage page{app};
};

// The commands that demand a logged-in user, each with arguments that decode, so an error seen in
// a test comes from the user or manager check. The prefix test also looks its arguments up here by
// name.
const std::pair<std::string, json> kUserCommands[] = {
    {"start_llm_sidecar", json::object()},
    {"load_sidecar_model", {{"modelFilename", "m.gguf"}}},
    {"unload_sidecar_model", json::object()},
    {"generate_with_sidecar", {{"prompt", "p"}, {"maxTokens", 4}}},
    {"generate_sidecar_medical_note", {{"transcript", "t"}, {"templateName", "n"}, {"templateContent", "c"}}},
};

TEST_F(SidecarCommands, BeforeInitialisationTheUserIsCheckedFirstThenTheMissingManager) {
  session->set(std::nullopt);
  for (const auto& [name, args] : kUserCommands) {
    EXPECT_EQ(call(name, args).error(), "Authentication required: No user logged in") << name;
  }
  session->set("alice");
  for (const auto& [name, args] : kUserCommands) EXPECT_EQ(call(name, args).error(), "Sidecar not initialized") << name;
  // With nobody logged in, these two still report the missing manager: they do not check the user.
  session->set(std::nullopt);
  EXPECT_EQ(call("is_sidecar_model_loaded").error(), "Sidecar not initialized");
  EXPECT_EQ(call("shutdown_llm_sidecar").error(), "Sidecar not initialized");
  // Needs neither a manager nor a user.
  auto info = call("get_sidecar_info");
  ASSERT_TRUE(info.ok);
  const std::string text = info.value;
  EXPECT_TRUE(text.starts_with("LLM Sidecar v3.0\nBackend: "));
#ifdef _WIN32
  const std::string platform = "\nPlatform: windows\n";
#else
  const std::string platform = "\nPlatform: linux\n";
#endif
  EXPECT_NE(text.find(platform + "GPU: Metal (macOS) / CUDA (Windows) / CPU (Linux)\nOptimizations: Automatic "
                                 "device mapping, GPU acceleration via "),
            std::string::npos)
      << text;
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_TRUE(server.requests().empty());
}

// Creation comes before the check for an existing manager, so a repeated initialisation builds a
// second manager and then drops it.
TEST_F(SidecarCommands, InitialisesOnceAndKeepsTheFirstManager) {
  fail_creation = true;
  EXPECT_EQ(call("initialize_llm_sidecar").error(), "Failed to create sidecar manager: No available ports");
  fail_creation = false;
  auto first = call("initialize_llm_sidecar");
  ASSERT_TRUE(first.ok) << first.value;
  EXPECT_TRUE(first.value.is_null());
  auto manager = cell->manager();
  // Gives the first manager a process, without which the later check that it still holds one would
  // prove nothing.
  ASSERT_TRUE(call("start_llm_sidecar").ok);
  EXPECT_EQ(call("initialize_llm_sidecar").error(), "Sidecar already initialized");
  // One failed creation, one that was kept and one that was discarded: 1 + 1 + 1 = 3.
  EXPECT_EQ(created, 3);
  EXPECT_EQ(cell->manager(), manager);
  // The discarded manager's shutdown went to the same port (the test's server) but left the first
  // manager's sidecar in place.
  EXPECT_TRUE(manager->holds_process());
  // Creation failing is reported even when a manager exists.
  fail_creation = true;
  EXPECT_EQ(call("initialize_llm_sidecar").error(), "Failed to create sidecar manager: No available ports");
}

TEST_F(SidecarCommands, ResultsAndFailuresWithTheirPrefixes) {
  ASSERT_TRUE(call("initialize_llm_sidecar").ok);
  server.reply("{\"status\":\"Success\",\"data\":{\"text\":\"generated\"}}\n");
  EXPECT_EQ(call("generate_with_sidecar", {{"prompt", "p"}, {"maxTokens", 0}}).value, "generated");
  server.reply("{\"status\":\"Success\",\"data\":{\"loaded\":false}}\n");
  EXPECT_EQ(call("is_sidecar_model_loaded").value, false);
  EXPECT_TRUE(call("load_sidecar_model", {{"modelFilename", "m.gguf"}}).value.is_null());

  const std::pair<std::string, std::string> prefixes[] = {
      {"load_sidecar_model", "Failed to load model: "},
      {"unload_sidecar_model", "Failed to unload model: "},
      {"generate_with_sidecar", "Generation failed: "},
      {"generate_sidecar_medical_note", "Medical note generation failed: "},
  };
  for (const auto& [name, prefix] : prefixes) {
    // A fresh error reply is queued for each command, because every pass sends one request.
    server.reply("{\"status\":\"Error\",\"message\":\"boom\"}\n");
    json args;
    for (const auto& [n, a] : kUserCommands) {
      if (n == name) args = a;
    }
    EXPECT_EQ(call(name, args).error(), prefix + "Sidecar error: boom") << name;
  }
  server.reply("{\"status\":\"Error\",\"message\":\"boom\"}\n");
  EXPECT_EQ(call("is_sidecar_model_loaded").error(), "Failed to check status: Sidecar error: boom");
  // The name is refused by the manager, so the command's own prefix is still put in front.
  EXPECT_EQ(call("load_sidecar_model", {{"modelFilename", "../../etc/passwd"}}).error(),
            "Failed to load model: Invalid model file name: it must be a plain file name");
  // A negative count fails while the arguments are decoded, before the command body runs, hence no
  // "Generation failed: " prefix.
  EXPECT_EQ(call("generate_with_sidecar", {{"prompt", "p"}, {"maxTokens", -1}}).error(),
            "invalid args `maxTokens` for command `generate_with_sidecar`: invalid value: integer `-1`, expected u64");
  EXPECT_TRUE(call("shutdown_llm_sidecar").value.is_null());
  // Shutting down twice is allowed; the second call finds no sidecar and still succeeds.
  EXPECT_TRUE(call("shutdown_llm_sidecar").ok);
}

TEST_F(SidecarCommands, WaitingCommandsAreServedInTheOrderTheyArrived) {
  ASSERT_TRUE(call("initialize_llm_sidecar").ok);
  // One reply suits both commands: generation reads `text` and the status check reads `loaded`.
  server.default_reply("{\"status\":\"Success\",\"data\":{\"text\":\"x\",\"loaded\":true}}\n");
  // Hold the lock as a long operation would, then let commands queue up one after another (as
  // many as the smallest task pool runs at once).
  cell->operations().lock();
  std::vector<std::thread> callers;
  // Each thread is seen waiting before the next one starts, which fixes the arrival order. The
  // count includes the holder: for i = 0 the loop waits for 2 (holder plus one), for i = 1 for 3.
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([this, i] {
      if (i % 2 == 0) {
        (void)page.invoke("generate_with_sidecar", {{"prompt", "p" + std::to_string(i)}, {"maxTokens", i}});
      } else {
        (void)page.invoke("is_sidecar_model_loaded");
      }
    });
    while (cell->operations().queued() != static_cast<std::uint64_t>(i + 2)) std::this_thread::sleep_for(1ms);
  }
  cell->operations().unlock();
  for (auto& t : callers) t.join();
  // Caller 0 sent the generation with prompt p0 and 0 tokens, caller 1 the status check; any other
  // order means a later command overtook an earlier one.
  EXPECT_EQ(server.requests(), (std::vector<std::string>{
                                   "{\"max_tokens\":0,\"prompt\":\"p0\",\"type\":\"Generate\"}\n",
                                   "{\"type\":\"IsLoaded\"}\n",
                               }));
}

}  // namespace
}  // namespace qh
