#pragma once
// A stand-in for the cloud dictation services, all on 127.0.0.1 with the test CA's certificate:
//   POST /api/desktop/live-ticket      {kind: "open"|"renew", ...} -> a ticket for the live socket
//   POST /api/desktop/soniox-token     {} -> {apiKey, wsUrl, medicalDictionary}
//   POST /api/desktop/dictation-polish {text, medicalDictionary, language, mode} -> {text, changed}
//   POST /v1/dictate                   a WAV clip with "Authorization: Bearer <ticket>" -> {text, rawText, cleaned}
// (served by the HTTPS double; the web API paths need a bearer token), and a websocket server:
//   /live    the live dictation protocol: "ready", a "partial" after the first audio, and on
//            "stop" a "final" with the whole text and "end";
//   /soniox  the fallback service: the start message, audio, and on the empty end-of-audio
//            message the whole text as final tokens with "finished".
// Each can be told to fail: queued replies per path, the clip endpoint down, a socket that closes
// after "ready", never gets ready, or is cut without a close frame.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "https_double.hpp"
#include "test_pki.hpp"

namespace qh::doubles {

class DictationDouble {
 public:
  enum class LiveBehaviour { Normal, CloseAfterFirstAudio, NeverReady, CutAfterFirstAudio };
  enum class SonioxBehaviour { Normal, CutShort, Error };

  DictationDouble(HttpsDouble& server, const TestCa& ca);
  ~DictationDouble();
  DictationDouble(const DictationDouble&) = delete;
  DictationDouble& operator=(const DictationDouble&) = delete;

  std::string ws_origin() const;  // "wss://127.0.0.1:<port>"
  std::string dictate_url() const;

  // The clip endpoint's recognised text (and raw text, cleaned flag).
  void set_dictate_answer(std::string text, std::optional<std::string> raw_text = std::nullopt, bool cleaned = false);
  // Every upload answered 503 while down.
  void set_dictate_down(bool down);
  // Answers given first, in order, to the calls of `path` (then the normal answers again).
  void queue_replies(const std::string& path, std::vector<CannedReply> replies);
  void set_lease_ms(std::int64_t lease_ms);
  // The polish answer: {text: prefix + text, changed: true} when a prefix is set; else the text
  // unchanged with changed false.
  void set_polish_prefix(std::string prefix);

  void set_live_text(std::string text);
  void set_live_behaviour(LiveBehaviour behaviour);
  void set_soniox_text(std::string text);
  void set_soniox_behaviour(SonioxBehaviour behaviour);

  std::vector<HttpCall> calls(const std::string& path) const;
  // What the sockets received.
  std::vector<std::string> live_protocols() const;         // Sec-WebSocket-Protocol of each live upgrade
  std::vector<std::string> live_control_messages() const;  // text messages on the live socket
  std::size_t live_audio_bytes() const { return live_audio_bytes_.load(); }
  std::vector<std::string> soniox_start_messages() const;
  std::size_t soniox_audio_bytes() const { return soniox_audio_bytes_.load(); }

 private:
  struct Server;
  CannedReply answer(const std::string& path, const HttpCall& call);
  CannedReply normal_answer(const std::string& path, const HttpCall& call);

  HttpsDouble& http_;
  std::unique_ptr<Server> server_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<CannedReply>> queued_;
  std::map<std::string, std::vector<HttpCall>> calls_;
  std::string dictate_text_ = "hello from the cloud";
  std::optional<std::string> dictate_raw_;
  bool dictate_cleaned_ = false;
  bool dictate_down_ = false;
  std::int64_t lease_ms_ = 3'600'000;
  std::string polish_prefix_;
  int next_ticket_ = 1;
  std::vector<std::string> tickets_;
  std::string live_text_ = "hello live world";
  LiveBehaviour live_behaviour_ = LiveBehaviour::Normal;
  std::string soniox_text_ = "hello fallback world";
  SonioxBehaviour soniox_behaviour_ = SonioxBehaviour::Normal;
  std::vector<std::string> live_protocols_;
  std::vector<std::string> live_controls_;
  std::vector<std::string> soniox_starts_;
  std::atomic<std::size_t> live_audio_bytes_{0};
  std::atomic<std::size_t> soniox_audio_bytes_{0};
};

}  // namespace qh::doubles
