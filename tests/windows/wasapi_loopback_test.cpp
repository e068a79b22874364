#include <windows.h>
#include <audioclient.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/windows/wasapi_loopback.hpp"

namespace qh::platform::windows {
namespace {

class WasapiLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(enter_com_thread()); }
  void TearDown() override {
    client_.reset();
    leave_com_thread();
  }

  // The default playback endpoint's client, initialised for shared-mode loopback with its mix
  // format (checked on the way: the private daemon's null sink, 48 kHz stereo).
  void open_loopback() {
    auto enumerator = create_wasapi_loopback_enumerator();
    ASSERT_TRUE(enumerator) << enumerator.error().text;
    auto endpoint = (*enumerator)->default_render_endpoint();
    ASSERT_TRUE(endpoint) << endpoint.error().text;
    auto client = (*endpoint)->activate();
    ASSERT_TRUE(client) << client.error().text;

    // Capturing before initialisation is refused with the system's code.
    auto early = (*client)->next_packet_size();
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().code, static_cast<std::uint32_t>(AUDCLNT_E_NOT_INITIALIZED));

    auto format = (*client)->get_mix_format();
    ASSERT_TRUE(format) << format.error().text;
    ASSERT_TRUE(*format);
    ASSERT_GE((*format)->size(), sizeof(WAVEFORMATEX));
    const auto* wave = reinterpret_cast<const WAVEFORMATEX*>((*format)->data());
    EXPECT_EQ(wave->nChannels, 2);
    EXPECT_EQ(wave->nSamplesPerSec, 48000u);

    auto initialized = (*client)->initialize_loopback(**format, 2'000'000);
    ASSERT_TRUE(initialized) << initialized.error().text;
    client_ = std::move(*client);
    started_ = performance_clock_100ns();
  }

  std::unique_ptr<audio::LoopbackAudioClient> client_;
  std::uint64_t started_ = 0;
};

TEST_F(WasapiLoopbackTest, TheDefaultPlaybackEndpointOpensForSharedLoopback) {
  ASSERT_NO_FATAL_FAILURE(open_loopback());
  ASSERT_TRUE(client_);
}

TEST_F(WasapiLoopbackTest, LoopbackPacketsArriveWithRisingPositions) {
  ASSERT_NO_FATAL_FAILURE(open_loopback());
  auto& client = client_;
  auto service = client->get_capture_service();
  if (!service && service.error().code == static_cast<std::uint32_t>(AUDCLNT_E_WRONG_ENDPOINT_TYPE)) {
    // Wine's PulseAudio driver has no loopback capture of playback endpoints.
    GTEST_SKIP() << "no loopback capture service here: " << service.error().text;
  }
  ASSERT_TRUE(service) << service.error().text;
  ASSERT_TRUE(client->start());

  // The null sink's clock runs, so packets (silent ones) arrive with rising device positions.
  std::uint64_t frames = 0;
  std::uint64_t last_position = 0;
  while (frames < 4800) {
    auto size = client->next_packet_size();
    ASSERT_TRUE(size) << size.error().text;
    if (*size == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    auto packet = client->get_buffer();
    ASSERT_TRUE(packet) << packet.error().text;
    EXPECT_GT(packet->frames, 0u);
    EXPECT_GE(packet->device_position, last_position);
    EXPECT_GE(packet->counter_position, started_);
    last_position = packet->device_position + packet->frames;
    frames += packet->frames;
    ASSERT_TRUE(client->release_buffer(packet->frames));
  }
  EXPECT_TRUE(client->stop());
  EXPECT_TRUE(client->reset());
}

}  // namespace
}  // namespace qh::platform::windows
