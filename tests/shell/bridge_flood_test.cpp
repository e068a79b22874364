// The real program, headless at the usual limit of open files, under a flood of plain connections
// to its page bridge (nothing but a connect: no secret is needed for that).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <fstream>
#include <thread>

#include "raw_http.hpp"
#include "support/headless_program.hpp"
#include "support/temp_dir.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

qh::json stored_settings(const std::filesystem::path& data_dir) {
  std::ifstream in(data_dir / "settings_store.json");
  auto j = qh::json::parse(in, nullptr, false);
  return j.is_object() ? j.value("settings", qh::json::object()) : qh::json::object();
}

}  // namespace

TEST(BridgeFlood, PlainConnectionsCannotStarveTheProgramOrStopTheBridge) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  constexpr rlim_t kUsual = 1024;
  constexpr int kFlood = 1124;
  if (own.rlim_max < 4096) GTEST_SKIP() << "the hard limit of open files is below 4096";

  qh::test::TempDir home{"qh-bridge-flood-"};
  qh::test::HeadlessProgram program(home.path());
  // The program starts with the usual soft limit; this test keeps a higher one for the flood.
  rlimit usual = own;
  usual.rlim_cur = kUsual;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &usual), 0);
  const auto started = program.start();
  rlimit raised = own;
  raised.rlim_cur = std::max<rlim_t>(own.rlim_cur, 4096);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  ASSERT_EQ(started, "");
  const auto before = program.invoke("get_settings");
  ASSERT_TRUE(before.ok) << before.value;
  const bool feedback = !before.value.value("audio_feedback", false);

  asio::io_context ioc;
  std::vector<tcp::socket> flood;
  for (int i = 0; i < kFlood; ++i) {
    tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), program.port()), ec);
    ASSERT_FALSE(ec) << "connection " << i << ": " << ec.message();
    flood.push_back(std::move(s));
  }
  // Connections are accepted in order: once a later one is answered, the bridge has met them all.
  EXPECT_EQ(qh::test::raw_get_new(program.port()), "200");

  // The program still has files of its own: a settings change is saved.
  const auto changed = program.invoke("change_audio_feedback_setting", {{"enabled", feedback}});
  EXPECT_TRUE(changed.ok) << changed.value;
  bool saved = false;
  for (int i = 0; i < 600 && !saved; ++i) {
    saved = stored_settings(program.data_dir()).value("audio_feedback", !feedback) == feedback;
    if (!saved) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(saved) << "the settings were not saved during the flood";

  flood.clear();
  EXPECT_EQ(qh::test::raw_get_new(program.port()), "200");
  EXPECT_EQ(program.stop(), 0);
  std::ifstream log(home.path() / "program.log");
  const std::string text(std::istreambuf_iterator<char>(log), {});
  EXPECT_EQ(text.find("Too many open files"), std::string::npos) << text.substr(0, 4000);
}
