/*
 * Checks the path of call audio from WASAPI format bytes and packets to 16 kHz mono samples. The
 * first tests call the format parser, the downmix and CallAudioAligner directly with hand-made
 * input. The PacketDrain tests then run scripted packets from a simulated host through the
 * loopback client, the aligner and a delivery callback. Timestamps count 100 ns units from kStart,
 * and device positions count frames. Expected errors are compared as whole strings, so rewording a
 * message in the audio code fails these tests.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "audio_test_support.hpp"
#include "audio_toolkit/audio/system_audio/system_audio_windows.hpp"
#include "audio_toolkit/audio/system_audio/wasapi_capture.hpp"

namespace qh::test::audio {
namespace {

using namespace qh::audio_toolkit::audio::system_audio;

// Takes the buffer by value, so a case can patch one field of a shared const format without
// disturbing the other cases. The offset is not checked: offset + 2 must lie within the buffer.
std::vector<std::byte> with_u16(std::vector<std::byte> b, std::size_t offset, std::uint16_t v) {
  std::memcpy(b.data() + offset, &v, 2);
  return b;
}
std::vector<std::byte> with_u32(std::vector<std::byte> b, std::size_t offset, std::uint32_t v) {
  std::memcpy(b.data() + offset, &v, 4);
  return b;
}
// Builds an 18-byte format header whose derived fields agree with each other. For 16 bits the
// block alignment is 2 * 16 / 8 = 4 and the byte rate 44100 * 4 = 176400. The extension size at
// offset 16 stays zero, so no extension is declared.
std::vector<std::byte> plain_pcm(std::uint16_t bits) {
  std::vector<std::byte> b(18);
  b = with_u16(b, 0, 1);
  b = with_u16(b, 2, 2);
  b = with_u32(b, 4, 44100);
  b = with_u16(b, 12, static_cast<std::uint16_t>(2 * bits / 8));
  b = with_u32(b, 8, 44100u * 2 * bits / 8);
  b = with_u16(b, 14, bits);
  return b;
}

TEST(MixFormat, AcceptsFloatAndPcm16AndRefusesTheRest) {
  struct Case {
    const char* name;
    std::vector<std::byte> bytes;
    Result<WasapiMixFormat> expected;
  };
  const auto ext = sim::extensible_mix_format(48000, 2, false);
  // Each refused case built from ext changes one thing, so the expected error belongs to that
  // change. For example, 48000 * 8 - 1 is one below the byte rate that 8-byte frames need, and an
  // alignment of 6 contradicts two 4-byte channels.
  const std::vector<Case> cases = {
      {"48 kHz stereo float", ext, WasapiMixFormat{8, 48000, 2, false}},
      {"plain pcm16", plain_pcm(16), WasapiMixFormat{4, 44100, 2, true}},
      {"plain pcm24", plain_pcm(24), Err("Unsupported WASAPI format: tag 0x1, 24 bits (expected float32 or PCM16)")},
      {"24 valid bits in 32", with_u16(ext, 18, 24), Err("Unsupported WASAPI valid bits per sample")},
      {"vendor sub-format", with_u16(ext, 30, 0x1234), Err("Unsupported WASAPI extensible subformat")},
      {"average bytes one short", with_u32(ext, 8, 48000 * 8 - 1), Err("Invalid WASAPI average bytes per second")},
      {"block alignment off", with_u16(ext, 12, 6), Err("Invalid WASAPI sample rate, channels, or block alignment")},
      {"extension too short", with_u16(ext, 16, 10), Err("Truncated WASAPI extensible format")},
      {"truncated", std::vector<std::byte>(ext.begin(), ext.begin() + 30), Err("Truncated WASAPI format extension")},
  };
  for (const auto& c : cases) {
    // The declared length is 18 plus the little-endian extension size in bytes 16 and 17. An
    // extension size of 10 therefore declares 28 bytes, although the buffer is longer. The
    // std::min below keeps the 30-byte truncated case from declaring more than its buffer holds.
    const std::size_t declared =
        c.bytes.size() >= 18
            ? 18 + (std::to_integer<std::size_t>(c.bytes[16]) | (std::to_integer<std::size_t>(c.bytes[17]) << 8))
            : c.bytes.size();
    auto got = parse_wasapi_mix_format(c.bytes, std::min(declared, c.bytes.size()));
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name << (got ? "" : ": " + got.error());
    if (got) {
      EXPECT_EQ(got->sample_rate, c.expected->sample_rate) << c.name;
      EXPECT_EQ(got->channels, c.expected->channels) << c.name;
      EXPECT_EQ(got->block_align, c.expected->block_align) << c.name;
      EXPECT_EQ(got->is_pcm16, c.expected->is_pcm16) << c.name;
    } else {
      EXPECT_EQ(got.error(), c.expected.error()) << c.name;
    }
  }
}

TEST(Downmix, AveragesChannels) {
  const WasapiMixFormat pcm{4, 48000, 2, true};
  // The inputs scale to 0.5 and -0.5 and cancel out. On the next line, 32767 / 32768 is exactly
  // 0.999969482421875, so plain equality works without a tolerance.
  EXPECT_EQ(*downmix_frame(bytes_of<std::int16_t>({16384, -16384}), pcm), 0.0f);
  EXPECT_EQ(*downmix_frame(bytes_of<std::int16_t>({32767, 32767}), pcm), 0.999969482421875f);
  const WasapiMixFormat flt{8, 48000, 2, false};
  EXPECT_EQ(*downmix_frame(bytes_of<float>({0.5f, 0.25f}), flt), 0.375f);
  // One infinite channel must fail the whole frame rather than spread into the average.
  auto bad = downmix_frame(bytes_of<float>({std::numeric_limits<float>::infinity(), 0.0f}), flt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Non-finite WASAPI audio sample");
}

constexpr std::uint64_t kStart = 50'000'000;  // 5 s on the performance clock
// One millisecond is 10,000 units of 100 ns, so at_ms(150) is 51,500,000.
std::uint64_t at_ms(std::uint64_t ms) { return kStart + ms * 10'000; }

TEST(CallAudioAligner, PlacesTheFirstPacketByThePerformanceClock) {
  CallAudioAligner a(48000, kStart);
  // The device position of the first packet is only an anchor; its place comes from the clock. 150
  // ms at 48 kHz is 7200 frames, which become 2400 silent output samples before the 48 real frames
  // add 16 more.
  auto out = a.align_packet(1000, at_ms(150), std::vector<float>(48, 0.5f));
  ASSERT_TRUE(out);
  EXPECT_EQ(a.input_count(), 7200u + 48u);
  ASSERT_EQ(out->size(), 2400u + 16u);
  // Index 2399 is the last padded sample, so the silence must reach right up to the packet.
  EXPECT_EQ((*out)[2399], 0.0f);
  EXPECT_EQ(out->back(), 0.5f);
  // A silent packet that follows without a gap: 480 frames give 160 samples.
  auto next = a.align_packet(1048, at_ms(151), std::vector<float>(480, 0.0f));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->size(), 160u);
}

TEST(CallAudioAligner, RefusesPacketsThatCannotBePlacedSafely) {
  struct Case {
    const char* name;
    std::uint64_t device_position;
    std::uint64_t counter_position;
    std::size_t frames;
    std::string error;  // empty: accepted
  };
  // Every case follows one anchoring packet at device position 48000 placed at timeline 0.
  const std::vector<Case> cases = {
      {"gap of 3.5 s", 48000 + 168000, at_ms(3500), 480,
       "Call audio capture stalled; finish this visit to preserve captured speech"},
      {"gap of exactly 3 s", 48000 + 144480, at_ms(3010), 480, ""},
      {"clocks disagree by more than 2 s", 48000 + 960, at_ms(2100), 480,
       "Call audio device timing changed; finish this visit and restart capture"},
      {"device clock moved backwards", 47999, at_ms(0), 480, "Call audio device clock moved backwards"},
      {"overlaps the timeline", 48000 + 100, at_ms(2), 480,
       "Call audio arrived too late to align safely; finish this visit"},
      {"packet of exactly 2 s", 48000 + 480, at_ms(10), 96000, ""},
      {"packet longer than 2 s", 48000 + 480, at_ms(10), 96001, "Invalid call audio packet size or sample rate"},
  };
  for (const auto& c : cases) {
    // A fresh aligner for each case keeps an accepted packet from moving the timeline on which the
    // next case is placed.
    CallAudioAligner a(48000, kStart);
    ASSERT_TRUE(a.align_packet(48000, kStart, std::vector<float>(480, 0.0f)));
    auto r = a.align_packet(c.device_position, c.counter_position, std::vector<float>(c.frames, 0.1f));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

TEST(CallAudioAligner, InterpolatesBetweenDeviceValues) {
  // At 44.1 kHz one output step is 44100 / 16000 = 2.75625 input values. Output 0 sits on input 0,
  // and output 1 lies between inputs 2 and 3, so it cannot be produced until the fourth push.
  CallAudioAligner a(44100, 0);
  std::vector<float> out;
  a.push_sample(0.0f, out);
  a.push_sample(0.0f, out);
  a.push_sample(0.0f, out);
  ASSERT_EQ(out.size(), 1u);
  a.push_sample(1.0f, out);  // k = 3: output 1 lies 0.75625 of the way from the last value
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FLOAT_EQ(out[1], 0.75625f);

  CallAudioAligner b(48000, 0);
  std::vector<float> kept;
  // Inputs 0 to 8 cover output positions 0, 3 and 6. The next output would need input 9, so
  // exactly three values come out.
  for (int i = 0; i < 9; ++i) b.push_sample(static_cast<float>(i), kept);
  EXPECT_EQ(kept, (std::vector<float>{0.0f, 3.0f, 6.0f}));  // every third value at 48 kHz
}

TEST(CallAudioAligner, PaddingRefusesGapsLongerThanThreeSeconds) {
  // At 16 kHz input and output run one to one, so 48000 padded frames are both 3 s and 48000
  // samples. The second call asks for one frame more than that limit.
  CallAudioAligner a(16000, 0);
  auto ok = a.pad_to(48000);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 48000u);
  auto stalled = a.pad_to(48000 + 48001);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), "Call audio capture stalled; finish this visit to preserve captured speech");
  // A target behind the current position is no error; it simply adds nothing.
  EXPECT_TRUE(a.pad_to(10)->empty());
}

// Drains scripted packets through a loopback client on the simulated host.
class PacketDrain : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = WasapiLoopbackClient::create();
    ASSERT_TRUE(c) << c.error();
    client = std::move(*c);
  }
  void add(sim::SimLoopbackScript::Step step) {
    std::lock_guard l(sims.host().loopback().mutex);
    sims.host().loopback().steps.push_back(std::move(step));
  }
  // Derives the timestamp from the device position so that both clocks agree: position 480 gives
  // 480 * 10,000,000 / 48000 = 100,000 units, or 10 ms. Multiplying first matters, because 480 /
  // 48000 is zero in integer division.
  static sim::SimLoopbackScript::Packet packet(std::uint32_t frames, std::uint32_t flags, std::uint64_t pos,
                                               std::vector<std::byte> data = {}) {
    return {frames, flags, pos, kStart + pos * 10'000'000 / 48000, std::move(data)};
  }
  Status drain() {
    return read_wasapi_packets(*client, aligner, [&](std::vector<float> s) { delivered.push_back(std::move(s)); });
  }
  std::size_t steps_left() {
    std::lock_guard l(sims.host().loopback().mutex);
    return sims.host().loopback().steps.size();
  }

  // Must stay the first member: the simulated host is then installed before SetUp creates the
  // client, and removed after the client is destroyed.
  SimHostScope sims;
  std::unique_ptr<WasapiLoopbackClient> client;
  CallAudioAligner aligner{48000, kStart};
  std::vector<std::vector<float>> delivered;
};

TEST_F(PacketDrain, ConvertsSilentAndDataPacketsInOrder) {
  // This packet carries no bytes, so its 160 zero samples can only come from the silent flag.
  add({packet(480, pa::kPacketSilent, 0), {}, {}});
  std::vector<float> stereo(480 * 2, 0.5f);
  add({packet(480, 0, 480, sim::encode_samples(stereo, pa::SampleFormat::F32)), {}, {}});
  ASSERT_TRUE(drain());
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0], std::vector<float>(160, 0.0f));
  ASSERT_EQ(delivered[1].size(), 160u);
  EXPECT_FLOAT_EQ(delivered[1].back(), 0.5f);
}

TEST_F(PacketDrain, BadPacketsFailTheDrainButAreReleased) {
  struct Case {
    const char* name;
    sim::SimLoopbackScript::Step step;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"timestamp error",
       {packet(480, pa::kPacketTimestampError | pa::kPacketSilent, 0), {}, {}},
       "Call audio timestamp unavailable"},
      {"frame count over 2 s", {packet(96001, pa::kPacketSilent, 0), {}, {}}, "Invalid WASAPI packet frame count"},
      {"no data", {packet(480, 0, 0), {}, {}}, "Missing call audio data"},
      {"size query fails", {std::nullopt, pa::LoopbackError{1, "device gone"}, {}}, "device gone"},
  };
  for (const auto& c : cases) {
    add(c.step);
    // A valid packet waits behind the bad one. It shows that the drain stops at the first error
    // instead of skipping ahead, and clearing the script afterwards keeps it out of the next case.
    add({packet(480, pa::kPacketSilent, 480), {}, {}});
    auto r = drain();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(steps_left(), 1u) << c.name << ": the failing packet was taken, the next one was not";
    {
      std::lock_guard l(sims.host().loopback().mutex);
      sims.host().loopback().steps.clear();
    }
  }
  EXPECT_TRUE(delivered.empty());
}

TEST_F(PacketDrain, ReleaseFailureDropsThePacket) {
  {
    // The lock ends with this block because add() takes the same mutex.
    std::lock_guard l(sims.host().loopback().mutex);
    sims.host().loopback().release_error = pa::LoopbackError{2, "release failed"};
  }
  add({packet(480, pa::kPacketSilent, 0), {}, {}});
  auto r = drain();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "release failed");
  // The packet itself is valid, so this pins the order: samples may be delivered only after the
  // release has succeeded.
  EXPECT_TRUE(delivered.empty());
}

TEST(LoopbackClient, InitialisationFailuresNameTheirStep) {
  struct Case {
    const char* name;
    std::function<void(sim::SimLoopbackScript&)> script;
    std::string error;
  };
  const pa::LoopbackError e{0x80004005, "Unspecified error"};
  const std::vector<Case> cases = {
      {"enumerator", [&](auto& s) { s.enumerator_error = e; }, "Create audio enumerator: Unspecified error"},
      {"no playback device",
       [&](auto& s) {
         s.endpoint_error = pa::LoopbackError{0x80070490, "Element not found."};
       },
       "Get default render endpoint: Element not found."},
      {"activation", [&](auto& s) { s.activate_error = e; }, "Activate audio client: Unspecified error"},
      {"mix format", [&](auto& s) { s.mix_format_error = e; }, "Get mix format: Unspecified error"},
      {"null mix format", [&](auto& s) { s.null_mix_format = true; }, "Missing WASAPI mix format"},
      {"bad mix format", [&](auto& s) { s.mix_format = plain_pcm(24); },
       "Unsupported WASAPI format: tag 0x1, 24 bits (expected float32 or PCM16)"},
      {"loopback initialisation", [&](auto& s) { s.initialize_error = e; }, "Initialize loopback: Unspecified error"},
      {"capture service", [&](auto& s) { s.service_error = e; }, "Get capture service: Unspecified error"},
  };
  for (const auto& c : cases) {
    // A new host for each case, installed before create(), keeps one scripted failure from hiding
    // the next.
    SimHostScope sims;
    c.script(sims.host().loopback());
    auto client = WasapiLoopbackClient::create();
    ASSERT_FALSE(client) << c.name;
    EXPECT_EQ(client.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace qh::test::audio
