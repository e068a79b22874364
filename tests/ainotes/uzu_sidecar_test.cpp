// The chat-completions server's manager: the unavailable mode start-up creates, and the start,
// readiness, status and stop paths of the available mode against the stand-in server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "core/log.hpp"
#include "fake_chat_server.hpp"
#include "managers/uzu_sidecar.hpp"
#include "platform/loopback_tcp.hpp"
#include "platform/sim/sim_process.hpp"
#include "support/temp_dir.hpp"

namespace qh {
namespace {

using namespace std::chrono_literals;
using uzu_sidecar::UzuSidecarManager;
using uzu_sidecar::UzuSidecarStatus;

// Returns the value of the first entry with this name. A missing variable gives nullopt, which
// stays distinct from one that is set to an empty value.
std::optional<std::string> env_value(const platform::SpawnOptions& o, const std::string& name) {
  for (const auto& [k, v] : o.extra_env) {
    if (k == name) return v;
  }
  return std::nullopt;
}

TEST(UnavailableUzu, AnswersItsReasonAndNeverLaunches) {
  auto manager = UzuSidecarManager::new_unavailable("Local AI is not available on Windows yet.");
  // The values follow the field order: running, loaded, model name, port, error. The reason is in
  // the error field from creation on, before any start was tried.
  const UzuSidecarStatus expected{false, false, std::nullopt, std::nullopt,
                                  "Local AI is not available on Windows yet."};
  EXPECT_EQ(manager->status(), expected);
  EXPECT_FALSE(manager->is_available());
  EXPECT_EQ(manager->base_url(), std::nullopt);
  EXPECT_EQ(manager->auth_token(), std::nullopt);
  // Comparing the dumped text pins the key order and also that absent values are written as null,
  // not left out.
  EXPECT_EQ(
      uzu_sidecar::to_json(manager->status()).dump(),
      R"({"is_running":false,"model_loaded":false,"model_name":null,"port":null,"error":"Local AI is not available on Windows yet."})");

  // "/" exists and 5000 is a valid port, so the refusal can only come from the mode and not from a
  // check of the arguments.
  auto started = manager->start("/", 5000);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Local AI is not available on Windows yet.");
  log::ScopedCapture capture;
  manager->stop();
  EXPECT_TRUE(capture.sink().contains("No Uzu sidecar process to stop"));
  // Here stop leaves the reason standing, while stopping an available manager resets its status to
  // the default.
  EXPECT_EQ(manager->status(), expected);
  EXPECT_EQ(UzuSidecarManager::new_unavailable("")->start("/", 1).error(), "");
}

TEST(UzuSecret, IsSixtyFourLowercaseHexCharactersAndNewEachTime) {
  auto a = uzu_sidecar::make_shared_secret();
  auto b = uzu_sidecar::make_shared_secret();
  ASSERT_TRUE(a && b);
  // regex_match has to cover the whole string, so a 65th character or an uppercase digit would
  // fail as well.
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{64}")));
  EXPECT_NE(*a, *b);
}

// The simulated spawner records a launch without running a program, while the fake server really
// listens on loopback. Tests pass server.port() to start, so the manager's readiness probes reach
// the fake server as if it were the launched one.
class AvailableUzu : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir.path() / "model.gguf") << "weights";
    // The secret exists only once start has launched something, so the expected token is looked up
    // when it is needed and not here. Taking the last launch keeps it right after a restart, when
    // the secret has changed.
    server.expect_token([this]() -> std::optional<std::string> {
      auto spawned = spawner->spawned();
      if (spawned.empty()) return std::nullopt;
      return env_value(spawned.back(), "UZU_SHARED_SECRET");
    });
    manager = make();
  }
  // Passing nullopt builds a manager without a configured program. All managers made here share
  // the fixture's spawner, so its launch list covers them together.
  std::shared_ptr<UzuSidecarManager> make(
      std::optional<std::filesystem::path> binary = std::filesystem::path("/opt/uzu/server")) {
    uzu_sidecar::AvailableOptions o;
    o.binary_path = std::move(binary);
    o.spawner = spawner;
    // With thirty probes before giving up, a pause of 1 ms adds only about 30 ms to the test of a
    // server that never answers.
    o.timing.readiness_pause = 1ms;
    o.timing.probe_timeout = 500ms;
    return UzuSidecarManager::new_available(o);
  }
  std::string model() const { return (dir.path() / "model.gguf").string(); }

  test::TempDir dir{"qh-uzu-"};
  test::FakeChatServer server;
  std::shared_ptr<platform::sim::SimProcessSpawner> spawner = std::make_shared<platform::sim::SimProcessSpawner>();
  // Declared last and so destroyed first: a server still running is ended while the spawner, the
  // fake server and the folder exist.
  std::shared_ptr<UzuSidecarManager> manager;
};

TEST_F(AvailableUzu, StartLaunchesTheServerWithTheModelThePortAndANewSecretAndWaitsForIt) {
  EXPECT_TRUE(manager->is_available());
  ASSERT_TRUE(manager->start(model(), server.port()));
  ASSERT_EQ(spawner->spawned().size(), 1u);
  const auto launch = spawner->spawned()[0];
  EXPECT_EQ(launch.program, "/opt/uzu/server");
  // The comparison covers the whole list: the path, then the port as decimal text. The secret is
  // therefore not on the command line and travels in the environment alone.
  EXPECT_EQ(launch.args, (std::vector<std::string>{model(), std::to_string(server.port())}));
  EXPECT_TRUE(launch.null_output);
  const auto secret = env_value(launch, "UZU_SHARED_SECRET");
  ASSERT_TRUE(secret);
  EXPECT_EQ(manager->auth_token(), secret);

  const UzuSidecarStatus running{true, true, "model.gguf", server.port(), std::nullopt};
  EXPECT_EQ(manager->status(), running);
  EXPECT_EQ(manager->base_url(), "http://127.0.0.1:" + std::to_string(server.port()));
  // One request means that the first answer ended the wait. It carries the launch's own secret, so
  // the probe is authorised like any later call.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].token, secret);
  EXPECT_EQ(server.requests()[0].content_type, "application/json");
  // Compared as text, so the keys must come in ascending order on both levels.
  EXPECT_EQ(server.requests()[0].body, R"({"max_completion_tokens":1,"messages":[{"content":"test","role":"user"}]})");

  // Held: a second start launches nothing and keeps secret and status.
  log::ScopedCapture capture;
  // Port 1234 differs from the one in use: had the second start taken it over, the comparison with
  // the running status below would fail.
  ASSERT_TRUE(manager->start(model(), 1234));
  EXPECT_TRUE(capture.sink().contains("Uzu sidecar is already running"));
  EXPECT_EQ(spawner->spawned().size(), 1u);
  EXPECT_EQ(manager->auth_token(), secret);
  EXPECT_EQ(manager->status(), running);
  EXPECT_FALSE(capture.sink().contains(*secret));

  manager->stop();
  // Both steps count: the kill ends the process, and the wait collects its exit status so that no
  // zombie is left.
  EXPECT_TRUE(spawner->child(0)->killed);
  EXPECT_TRUE(spawner->child(0)->waited);
  EXPECT_EQ(manager->status(), UzuSidecarStatus{});
  EXPECT_EQ(manager->base_url(), std::nullopt);
  // Stopping clears the status and the base URL but not the token, which stays until the next
  // launch replaces it.
  EXPECT_EQ(manager->auth_token(), secret);
  manager->stop();
  EXPECT_TRUE(capture.sink().contains("No Uzu sidecar process to stop"));
  EXPECT_EQ(manager->status(), UzuSidecarStatus{});

  // A new launch gets a new secret.
  ASSERT_TRUE(manager->start(model(), server.port()));
  EXPECT_NE(manager->auth_token(), secret);
}

TEST_F(AvailableUzu, AServerAnsweringWithAnyStatusIsReady) {
  // The server now expects a token the manager does not send, so it turns the probe away. An
  // answer of that kind still shows that something is listening, and start succeeds after this
  // single request.
  server.expect_token([] { return std::optional<std::string>("another secret"); });
  ASSERT_TRUE(manager->start(model(), server.port()));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(manager->status().is_running);
}

TEST_F(AvailableUzu, RefusalsBeforeTheLaunch) {
  auto unconfigured = make(std::nullopt);
  EXPECT_FALSE(unconfigured->is_available());
  EXPECT_EQ(unconfigured->start(model(), server.port()).error(), "Uzu sidecar binary path not configured");
  // A refusal is both returned by start and kept in the status, where a later status query finds
  // it.
  EXPECT_EQ(unconfigured->status().error, "Uzu sidecar binary path not configured");

  const std::string missing = (dir.path() / "absent.gguf").string();
  EXPECT_EQ(manager->start(missing, server.port()).error(), "Model path does not exist: " + missing);
  EXPECT_EQ(manager->status().error, "Model path does not exist: " + missing);
  EXPECT_FALSE(manager->status().is_running);
  // The explicit length 3 keeps the NUL and the ".x" after it; without it the literal would end at
  // once. System calls read a path only up to the NUL and would find the existing model.gguf, so
  // the NUL has to be caught before the path is looked up.
  const std::string with_nul = model() + std::string("\0.x", 3);
  EXPECT_EQ(manager->start(with_nul, server.port()).error(), "Model path does not exist: " + with_nul);

  EXPECT_EQ(manager->start(model(), 0).error(), "Invalid port: 0");
  spawner->fail_spawns("Permission denied");
  // The spawner's own "Permission denied" does not appear in the returned text.
  EXPECT_EQ(manager->start(model(), server.port()).error(), "Failed to spawn Uzu sidecar process");
  EXPECT_TRUE(spawner->spawned().empty());
}

TEST_F(AvailableUzu, TheModelNameIsTheLastComponentOrUnknown) {
  std::filesystem::create_directories(dir.path() / "dir-model");
  // The byte 0xff never occurs in valid UTF-8, so the file exists but its name cannot be given as
  // text. The escape ends at the dot, which is no hex digit.
  std::ofstream(dir.path() / "bad-\xff.gguf") << "x";
  // All three paths exist and so pass the existence check. A trailing slash is skipped to reach
  // "dir-model", and "/" has no last component at all.
  const std::pair<std::string, std::string> cases[] = {
      {(dir.path() / "dir-model").string() + "/", "dir-model"},
      {(dir.path() / "bad-\xff.gguf").string(), "unknown"},
      {"/", "unknown"},
  };
  for (const auto& [path, name] : cases) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(manager->start(path, server.port()));
    EXPECT_EQ(manager->status().model_name, name);
    // Without this stop the next start would find a server already running, launch nothing and
    // keep the previous name.
    manager->stop();
  }
}

TEST_F(AvailableUzu, ARelativeModelPathIsHandedOverAbsolute) {
  // Handed over as it stands, "-h" would look like an option to the launched program. The absolute
  // form begins with a slash and cannot be mistaken for one.
  std::ofstream(dir.path() / "-h") << "x";
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto started = manager->start("-h", server.port());
  // The working directory belongs to the whole process, so it is restored before the assertion,
  // which may leave the test at once.
  std::filesystem::current_path(before);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(spawner->spawned()[0].args[0], (dir.path() / "-h").string());
  EXPECT_EQ(manager->status().model_name, "-h");
}

TEST_F(AvailableUzu, AServerThatEndsEarlyFailsTheStartAndIsNotKeptAsRunning) {
  // The shaping applies to children spawned from now on, so this one has already ended when start
  // first looks at it.
  spawner->shape_new_children([](platform::sim::SimChildState& child) {
    child.exit = platform::ExitStatus{false, 4, 0};
  });
  auto started = manager->start(model(), server.port());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Uzu process exited early with status: exit code: 4");
  EXPECT_EQ(manager->status().error, started.error());
  EXPECT_FALSE(manager->status().is_running);
  // No request arrived, so the process is checked before the first probe is sent.
  EXPECT_TRUE(server.requests().empty());
  // The ended process was let go: the next start launches again.
  spawner->shape_new_children(nullptr);
  ASSERT_TRUE(manager->start(model(), server.port()));
  EXPECT_EQ(spawner->spawned().size(), 2u);
  EXPECT_TRUE(manager->status().is_running);
}

TEST_F(AvailableUzu, AProcessWhoseStateCannotBeReadFailsTheStartWithoutChangingTheStatus) {
  spawner->shape_new_children([](platform::sim::SimChildState& child) { child.try_wait_error = "No child processes"; });
  auto started = manager->start(model(), server.port());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Error checking process status: No child processes");
  // Unlike an early exit, this failure is only returned: the status keeps its defaults, with no
  // error in it.
  EXPECT_EQ(manager->status(), UzuSidecarStatus{});
  spawner->shape_new_children(nullptr);
  ASSERT_TRUE(manager->start(model(), server.port()));
  // A second launch shows that the unreadable process was let go. Had it been kept, start would
  // have reported a server already running.
  EXPECT_EQ(spawner->spawned().size(), 2u);
}

TEST_F(AvailableUzu, AServerThatNeverAnswersIsStoppedAfterThirtyProbesAndTheFailureStaysInTheStatus) {
  // Nothing listens on this port, so each connection is refused and no probe has to wait for its
  // timeout.
  auto port = platform::loopback::find_free_port();
  ASSERT_TRUE(port);
  auto started = manager->start(model(), *port);
  ASSERT_FALSE(started);
  // Only the beginning is compared, because the text after the last colon describes the connection
  // failure itself.
  EXPECT_TRUE(started.error().starts_with(
      "Uzu server failed to start after 30 attempts: error sending request for url (http://127.0.0.1:" +
      std::to_string(*port) + "/chat/completions): "))
      << started.error();
  EXPECT_TRUE(spawner->child(0)->killed);
  // The port and model name of the failed attempt are gone again, and only the error remains.
  const auto status = manager->status();
  EXPECT_FALSE(status.is_running);
  EXPECT_EQ(status.port, std::nullopt);
  EXPECT_EQ(status.model_name, std::nullopt);
  EXPECT_EQ(status.error, started.error());
}

TEST_F(AvailableUzu, DiscardingTheManagerEndsItsServer) {
  ASSERT_TRUE(manager->start(model(), server.port()));
  auto child = spawner->child(0);
  // The fixture holds the only reference, so the manager is destroyed here. The child's state was
  // fetched before and can still be examined.
  manager.reset();
  EXPECT_TRUE(child->killed);
  EXPECT_TRUE(child->waited);
}

// The stand-in server program, launched for real.
TEST(UzuServerProgram, GetsTheModelPathThePortAndTheSecretAndChecksTheToken) {
  const char* program = std::getenv("QH_FAKE_CHAT_SERVER");
  // Checked first because a path cannot be built from a null pointer.
  ASSERT_NE(program, nullptr);
  test::TempDir dir("qh-uzu-prog-");
  std::ofstream(dir.path() / "model.gguf") << "weights";
  const auto record = dir.path() / "launch.txt";
  ::setenv("FAKE_CHAT_RECORD", record.c_str(), 1);
  uzu_sidecar::AvailableOptions o;
  o.binary_path = program;
  o.timing.readiness_pause = 100ms;
  auto manager = UzuSidecarManager::new_available(o);
  // The port is free when chosen but not reserved: on a busy machine another program may take it
  // first, so the launch is repeated on a new port until the program itself listens there.
  std::optional<std::uint16_t> port;
  std::vector<std::string> lines;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = platform::loopback::find_free_port();
    ASSERT_TRUE(port);
    auto started = manager->start((dir.path() / "model.gguf").string(), *port);
    ASSERT_TRUE(started) << started.error();
    // The program notes "listening" just after it bound the port.
    for (int i = 0; i < 100 && lines.size() != 4; ++i) {
      if (i > 0) std::this_thread::sleep_for(10ms);
      std::ifstream in(record);
      // The file may be read while the program is still writing it, so every pass starts afresh
      // instead of adding to the lines of the last one.
      lines.clear();
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    // A successful start is not enough here: any answer counts as ready, even one from another
    // program that took the port. The fourth line proves that our program bound it.
    if (lines.size() == 4) break;
    // The manager must give up this launch, or the next start would count as already running and
    // ignore the new port.
    manager->stop();
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], (dir.path() / "model.gguf").string());
  EXPECT_EQ(lines[1], std::to_string(*port));
  EXPECT_EQ(lines[2], "stdout:null");
  EXPECT_EQ(lines[3], "listening");

  ASSERT_TRUE(manager->base_url());
  const std::string base_url = *manager->base_url();  // kept: the manager forgets it when stopped
  auto probe = [&](std::optional<std::string> token) {
    // A request without an HTTP answer becomes -1, which no real status can equal.
    auto r = uzu_sidecar::post_chat_completion(base_url, uzu_sidecar::probe_body(), token, 2000ms);
    return r ? r->status : -1;
  };
  EXPECT_EQ(probe(manager->auth_token()), 200);
  EXPECT_EQ(probe(std::nullopt), 401);
  EXPECT_EQ(probe(std::string(64, '0')), 401);

  manager->stop();
  EXPECT_EQ(probe(std::nullopt), -1);

  // A server program that ends at once: the probes find nothing listening until the end is seen.
  ::setenv("FAKE_CHAT_MODE", "exit-early", 1);
  // The launched program inherits this process's environment, which is how the mode set above
  // reaches it. Both variables are removed before the assertion, so a failure does not leave them
  // to other tests.
  auto failed = manager->start((dir.path() / "model.gguf").string(), *port);
  ::unsetenv("FAKE_CHAT_MODE");
  ::unsetenv("FAKE_CHAT_RECORD");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Uzu process exited early with status: exit code: 4");
  EXPECT_EQ(manager->status().error, failed.error());
}

}  // namespace
}  // namespace qh
