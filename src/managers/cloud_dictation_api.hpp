#pragma once
// Cloud dictation's requests: the web application's JSON API (live tickets, the fallback
// service's temporary key, the polish of a finished dictation), the upload of a WAV clip to the
// clip endpoint with its context headers and attempts, the whole clip dictation (dictate route or
// fallback route, then formatting and polish), and the retry of a held clip.
//
// Every call blocks its caller (the transcription task's thread, or an asynchronous command) and
// takes no lock of the manager while it waits.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio_toolkit/dictation_macros.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "managers/cloud_dictation.hpp"

namespace qh::cloud_dictation {

// Where cloud dictation goes. `from_build()` gives the build settings; a test registers its own as
// shared state before start-up to reach its local doubles.
struct CloudEndpoints {
  std::string web_app_origin;           // the web application, "https://host[:port]", no trailing slash
  std::string dictate_url;              // the clip endpoint used when a ticket names none
  std::string ca_file;                  // empty = the system's trusted authorities
  std::vector<std::string> connect_to;  // a local stand-in's address for the origin (`web_app::route`)
  // Pauses between upload attempts (0.5 s and 1.5 s); tests shorten them.
  std::vector<std::chrono::milliseconds> attempt_pauses{std::chrono::milliseconds(500),
                                                        std::chrono::milliseconds(1500)};
  static CloudEndpoints from_build();
};

inline constexpr std::chrono::seconds kTicketTimeout{10};
inline constexpr std::chrono::seconds kDictateTimeout{90};
inline constexpr std::chrono::milliseconds kPolishTimeout{3200};
inline constexpr std::size_t kMinClipSamples = 1600;
inline constexpr std::size_t kSonioxChunkSamples = 16000;

// Only https (and wss for sockets) addresses of the server are used.
bool is_secure_url(std::string_view url, std::string_view scheme);

struct LiveTicket {
  std::string ticket;
  std::string site;
  std::string url;
  std::optional<std::string> dictate_url;
  std::int64_t lease_expires_at = 0;
  std::int64_t issued_at = 0;
};
struct SonioxToken {
  std::string api_key;
  std::string ws_url;
  std::vector<std::string> medical_dictionary;
};
struct PolishResult {
  std::string text;
  bool changed = false;
};

Result<LiveTicket> decode_live_ticket(const json& j);
Result<SonioxToken> decode_soniox_token(const json& j);
Result<PolishResult> decode_polish_result(const json& j);

// The shared requester of cloud dictation: the endpoints and the HTTP settings.
class CloudHttp {
 public:
  explicit CloudHttp(CloudEndpoints endpoints) : endpoints_(std::move(endpoints)) {}
  const CloudEndpoints& endpoints() const { return endpoints_; }

  // POST of `body` (compact, keys in ascending byte order) to the web application's `path` with
  // the bearer token. Errors: "<path> unreachable: <cause>", "<path> HTTP <status>: <body excerpt>",
  // "<path> invalid json: <cause>".
  Result<json> post_json(std::chrono::milliseconds timeout, const std::string& token, const std::string& path,
                         const json& body) const;
  template <class T>
  Result<T> post_record(std::chrono::milliseconds timeout, const std::string& token, const std::string& path,
                        const json& body, Result<T> (*decode)(const json&)) const {
    auto answer = post_json(timeout, token, path, body);
    if (!answer) return Err(std::move(answer).error());
    auto record = decode(*answer);
    if (!record) return Err(path + " invalid json: " + record.error());
    return record;
  }
  // Any request with its own time-out (the clip upload).
  Result<http::Response> send(const http::Request& request, std::chrono::milliseconds timeout) const;

 private:
  CloudEndpoints endpoints_;
};

// The polish of a finished dictation; the text unchanged (changed false) on any failure and for
// texts of at most 2 bytes once trimmed.
PolishResult polish_dictation(const CloudHttp& http, const std::string& token, const std::string& text,
                              const std::vector<std::string>& custom_words, const std::string& language,
                              const std::string& mode);

struct DictateAnswer {
  std::string text;
  std::string raw_text;
  bool cleaned = false;
};
// Why an upload failed.
struct UploadError {
  std::string text;
};
// Uploads a WAV clip: up to 3 attempts, each with a new live ticket. No connection, a refused
// ticket or a server error is tried again; a clip refused as malformed or too large (400, 413), or
// an answer that is not a dictation answer, ends the upload at once.
std::expected<DictateAnswer, UploadError> dictate_upload(const CloudHttp& http, const std::string& token,
                                                         const std::vector<std::uint8_t>& wav,
                                                         const std::string& language, const std::string& mode,
                                                         const DictationContext& context);

struct ClipDictationResult {
  std::string text;
  std::string raw_text;
  std::optional<std::uint32_t> process_id;
  bool cleaned = false;
  bool had_selection = false;
};

struct ClipRequest {
  std::string token;
  std::string user_id;
  std::vector<float> samples;
  std::string language;
  std::string mode;
  std::vector<audio_toolkit::DictationMacro> macros;
  std::vector<std::string> custom_words;
  DictationContext context;
};

// A whole clip dictation. An error beginning "OFFLINE_PENDING: " means the clip is now held for a
// retry.
Result<ClipDictationResult> transcribe_clip(const CloudHttp& http, CloudDictationManager& manager,
                                            const ClipRequest& request);

// The text of a recognised dictation after formatting (and the polish unless it is empty).
PolishResult finish_recognised_text(const CloudHttp& http, const std::string& token, const std::string& text,
                                    const std::vector<audio_toolkit::DictationMacro>& macros,
                                    const std::vector<std::string>& custom_words, const std::string& language);

// The fallback route of a clip: streams the samples to the fallback service and answers the
// recognised transcript (trimmed), or its error text. Lives with the fallback session.
Result<std::string> soniox_transcribe_clip(const CloudHttp& http, const std::string& token,
                                           const std::vector<float>& samples, const std::string& language,
                                           const std::vector<std::string>& custom_words);

}  // namespace qh::cloud_dictation
