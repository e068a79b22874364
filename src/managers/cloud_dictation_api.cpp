/*
 * Turns a recorded clip into final text through the cloud services. transcribe_clip picks the
 * route by language: dictate_upload fetches a ticket and posts the WAV with it, while other
 * languages go to soniox_transcribe_clip. Text the service has not cleaned then passes through
 * finish_recognised_text, which formats it locally and has it polished, unless the mode is raw.
 * Recognition failures come back as error text, and a failed upload also leaves the clip with the
 * manager for a retry; a failed polish just keeps the unpolished text.
 */
#include "managers/cloud_dictation_api.hpp"

#include <thread>

#include "audio_toolkit/dictation_format.hpp"
#include "cloud_config.hpp"
#include "core/decode.hpp"
#include "core/local_stand_in.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "managers/cloud_dictation_text.hpp"
#include "session_config.hpp"
#include "settings.hpp"
#include "web_app.hpp"

namespace qh::cloud_dictation {

namespace {

constexpr const char* kLogTarget = "managers::cloud_dictation_api";
constexpr const char* kLiveTicketPath = "/api/desktop/live-ticket";
constexpr const char* kPolishPath = "/api/desktop/dictation-polish";

// Reads a required key: its absence is an error, as is a value that decode::value rejects.
template <class T>
Result<T> field(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return Err(decode::missing_field(key));
  return decode::value<T>(*it);
}

// The fallback stands in for an absent key only. A key that is present must still decode, so a
// malformed value is reported and not hidden.
template <class T>
Result<T> field_or(const json& j, const char* key, T fallback) {
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  return decode::value<T>(*it);
}

// The timeout is an option of the client and not of the request, so each call to send builds its
// own client.
Result<http::Client> client_for(const CloudEndpoints& endpoints, std::chrono::milliseconds timeout) {
  http::ClientOptions options;
  options.timeout = timeout;
  options.ca_file = endpoints.ca_file;
  options.connect_to = endpoints.connect_to;
  return http::Client::create(std::move(options));
}

std::string body_excerpt(const std::string& body, std::size_t limit) { return std::string(first_chars(body, limit)); }

}  // namespace

CloudEndpoints CloudEndpoints::from_build() {
  CloudEndpoints endpoints;
  auto route = web_app::route();
  endpoints.web_app_origin = std::move(route.origin);
  endpoints.ca_file = std::move(route.ca_file);
  endpoints.connect_to = std::move(route.connect_to);
  endpoints.dictate_url = std::string(build_config::LIVE_DICTATION_ORIGIN) + "/v1/dictate";
  // A run against the local stand-ins dictates through them.
  if (auto web_app = local_stand_in::from_env("QUILLHARBOR_WEB_APP_STAND_IN")) {
    endpoints.web_app_origin = web_app->url;
    endpoints.ca_file = web_app->ca_file;
  }
  // Applied last: with both variables set, the ca_file from this one replaces the one above and
  // serves the web app requests too.
  if (auto dictate = local_stand_in::from_env("QUILLHARBOR_DICTATE_URL")) {
    endpoints.dictate_url = dictate->url;
    endpoints.ca_file = dictate->ca_file;
  }
  return endpoints;
}

bool is_secure_url(std::string_view url, std::string_view scheme) {
  const std::string prefix = std::string(scheme) + "://";
  if (url.size() <= prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

Result<LiveTicket> decode_live_ticket(const json& j) {
  if (!j.is_object()) return Err(decode::invalid_type(j, "struct LiveTicket"));
  LiveTicket t;
  t.ticket = QH_TRY(field<std::string>(j, "ticket"));
  t.site = QH_TRY(field<std::string>(j, "site"));
  t.url = QH_TRY(field<std::string>(j, "url"));
  // Optional, unlike the three fields above: without it dictate_upload uses the address from the
  // endpoints. The two times below become 0 when absent.
  t.dictate_url = QH_TRY(field_or<std::optional<std::string>>(j, "dictateUrl", std::nullopt));
  t.lease_expires_at = QH_TRY(field_or<std::int64_t>(j, "leaseExpiresAt", 0));
  t.issued_at = QH_TRY(field_or<std::int64_t>(j, "issuedAt", 0));
  return t;
}

Result<SonioxToken> decode_soniox_token(const json& j) {
  if (!j.is_object()) return Err(decode::invalid_type(j, "struct SonioxToken"));
  SonioxToken t;
  t.api_key = QH_TRY(field<std::string>(j, "apiKey"));
  t.ws_url = QH_TRY(field<std::string>(j, "wsUrl"));
  // A missing dictionary gives an empty list, while a missing key or address fails the decoding.
  t.medical_dictionary = QH_TRY(field_or<std::vector<std::string>>(j, "medicalDictionary", {}));
  return t;
}

Result<PolishResult> decode_polish_result(const json& j) {
  if (!j.is_object()) return Err(decode::invalid_type(j, "struct PolishResult"));
  PolishResult p;
  p.text = QH_TRY(field<std::string>(j, "text"));
  // Required as well, so an answer without it is an error and polish_dictation falls back to its
  // input.
  p.changed = QH_TRY(field<bool>(j, "changed"));
  return p;
}

Result<http::Response> CloudHttp::send(const http::Request& request, std::chrono::milliseconds timeout) const {
  auto client = client_for(endpoints_, timeout);
  if (!client) return Err(client.error());
  return client->send(request);
}

// Every failure, from sending to parsing, becomes an error text that starts with the path, so that
// a log line shows which call failed.
Result<json> CloudHttp::post_json(std::chrono::milliseconds timeout, const std::string& token, const std::string& path,
                                  const json& body) const {
  http::Request request;
  request.method = "POST";
  request.url = endpoints_.web_app_origin + path;
  request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  request.body = body.dump();
  // A token that cannot be a header value never leaves (nor splits the request).
  if (!is_valid_header_value(token)) return Err(path + " unreachable: invalid header value");
  auto response = send(request, timeout);
  if (!response) return Err(path + " unreachable: " + response.error());
  // Tested before parsing, so that an error page that is not JSON is reported by its status. The
  // body is cut to an excerpt to keep the message short.
  if (!response->is_success()) {
    return Err(path + " HTTP " + http::status_text(response->status) + ": " + body_excerpt(response->body, 180));
  }
  auto parsed = json_strict::parse(response->body);
  if (!parsed) return Err(path + " invalid json: " + parsed.error());
  return std::move(*parsed);
}

// Cannot fail from the caller's point of view: each problem returns the input text unaltered with
// `changed` false, so a dictation never depends on the polish being reachable.
PolishResult polish_dictation(const CloudHttp& http, const std::string& token, const std::string& text,
                              const std::vector<std::string>& custom_words, const std::string& language,
                              const std::string& mode) {
  // Saves the request for very short text; the size is in bytes, so "ok" stays local and "yes" is
  // sent.
  if (trimmed(text).size() <= 2) return {text, false};
  const json body = {{"text", text}, {"medicalDictionary", custom_words}, {"language", language}, {"mode", mode}};
  auto answer = http.post_record<PolishResult>(kPolishTimeout, token, kPolishPath, body, &decode_polish_result);
  if (!answer) {
    QH_WARN(kLogTarget, "Dictation polish failed (falling back cleanly): {}", answer.error());
    return {text, false};
  }
  // An empty answer counts as a failure, whatever its `changed` says; otherwise the dictated words
  // would vanish.
  if (answer->text.empty()) return {text, false};
  return *answer;
}

// Makes up to three attempts, each with a ticket of its own, and blocks the calling thread during
// the pauses. Failures to get a ticket, to reach the service or to get a success status use up an
// attempt; a 400 or 413, or an answer that cannot be decoded, ends the loop at once.
std::expected<DictateAnswer, UploadError> dictate_upload(const CloudHttp& http, const std::string& token,
                                                         const std::vector<std::uint8_t>& wav,
                                                         const std::string& language, const std::string& mode,
                                                         const DictationContext& context) {
  // A language without a cloud code is requested as "multi".
  const std::string ticket_language = audio_toolkit::cloud_language_code(language).value_or("multi");
  const std::string wav_body(wav.begin(), wav.end());
  UploadError last;
  const auto& pauses = http.endpoints().attempt_pauses;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      // The second attempt waits pauses[0] and the third pauses[1]. A shorter list means no wait,
      // so an empty one makes all retries immediate.
      const auto index = static_cast<std::size_t>(attempt - 1);
      std::this_thread::sleep_for(index < pauses.size() ? pauses[index] : std::chrono::milliseconds(0));
    }
    // Built inside the loop so that each attempt opens under a new session id.
    const json open = {
        {"kind", "open"}, {"sessionId", Uuid::new_v4().to_string()}, {"language", ticket_language}, {"mode", mode}};
    auto ticket = http.post_record<LiveTicket>(kTicketTimeout, token, kLiveTicketPath, open, &decode_live_ticket);
    if (!ticket) {
      last = {ticket.error()};
      continue;
    }
    // The address in the ticket wins over the configured one; the https check below covers both.
    const std::string url = ticket->dictate_url.value_or(http.endpoints().dictate_url);
    if (!is_secure_url(url, "https")) {
      // Patient audio goes only over an encrypted connection.
      last = {"dictate unreachable: the dictation address is not an https address"};
      continue;
    }
    http::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {
        {"Authorization", "Bearer " + ticket->ticket}, {"Content-Type", "audio/wav"}, {"X-Dictate-Mode", mode}};
    // A value that yields no header text leaves its header off, so unusable context does not stop
    // the dictation.
    auto add = [&](const char* name, const std::optional<std::string>& value) {
      if (value) request.headers.emplace_back(name, *value);
    };
    if (context.app_name) add("X-Dictate-App", header_value_limited(*context.app_name, kAppNameLimit));
    if (context.field_kind) add("X-Dictate-Field-Kind", header_value_limited(*context.field_kind, kFieldKindLimit));
    // Text around the cursor and selected text can contain line breaks, which a header value
    // cannot carry, hence the base64url form for these two.
    if (context.before_cursor) {
      add("X-Dictate-Before-Cursor", header_value_base64url(*context.before_cursor, kBeforeCursorLimit));
    }
    if (context.selected_text) {
      add("X-Dictate-Selected-Text", header_value_base64url(*context.selected_text, kSelectedTextLimit));
    }
    // Checked before the audio is attached. A bad ticket costs one attempt, and the next one asks
    // for a new ticket.
    if (!is_valid_header_value(ticket->ticket)) {
      last = {"dictate unreachable: invalid header value"};
      continue;
    }
    // Copied and not moved, because a later attempt needs the same bytes.
    request.body = wav_body;
    auto response = http.send(request, kDictateTimeout);
    if (!response) {
      last = {"dictate unreachable: " + response.error()};
      continue;
    }
    if (!response->is_success()) {
      last = {"dictate HTTP " + http::status_text(response->status) + ": " + body_excerpt(response->body, 160)};
      // A clip refused as malformed or too large would be refused again.
      if (response->status == 400 || response->status == 413) return std::unexpected(last);
      continue;
    }
    auto parsed = json_strict::parse(response->body);
    Result<DictateAnswer> decoded = Err(std::string());
    if (!parsed) {
      decoded = Err(parsed.error());
    } else if (!parsed->is_object()) {
      decoded = Err(decode::invalid_type(*parsed, "struct DictateResponse"));
    } else {
      // The lambda gives QH_TRY a function of type Result to return from; the enclosing function
      // has a different error type. The mode field is decoded only for its check: its value is
      // dropped, but a malformed one still rejects the answer.
      decoded = [&]() -> Result<DictateAnswer> {
        const std::string text = QH_TRY(field_or<std::string>(*parsed, "text", ""));
        const auto raw = QH_TRY(field_or<std::optional<std::string>>(*parsed, "rawText", std::nullopt));
        const bool cleaned = QH_TRY(field_or<bool>(*parsed, "cleaned", false));
        (void)QH_TRY(field_or<std::optional<std::string>>(*parsed, "mode", std::nullopt));
        DictateAnswer a;
        a.text = trimmed(text);
        // A missing or blank raw text falls back to the main text, so raw_text is empty only if
        // both are.
        a.raw_text = raw && !is_blank(*raw) ? trimmed(*raw) : a.text;
        a.cleaned = cleaned;
        return a;
      }();
    }
    // Not retried: the service has already accepted and processed the clip.
    if (!decoded) return std::unexpected(UploadError{"invalid dictate response: " + decoded.error()});
    return *decoded;
  }
  // Reached only when all three attempts have failed; the caller sees the error of the last one.
  return std::unexpected(last);
}

// Runs the local formatter over the text and then polishes the result. `changed` reports only what
// the polish did, not what the formatter altered.
PolishResult finish_recognised_text(const CloudHttp& http, const std::string& token, const std::string& text,
                                    const std::vector<audio_toolkit::DictationMacro>& macros,
                                    const std::vector<std::string>& custom_words, const std::string& language) {
  auto formatter = audio_toolkit::build_dictation_formatter(macros, custom_words);
  (void)audio_toolkit::format_dictation(formatter, text);
  (void)audio_toolkit::finish_dictation_format(formatter);
  // If formatting leaves nothing visible, the recognised text is used as it came, so a macro or
  // rule cannot erase a whole dictation.
  const std::string formatted = is_blank(formatter.output) ? text : formatter.output;
  // The polish mode is fixed here and does not follow the mode of the clip request.
  auto polished = polish_dictation(http, token, formatted, custom_words, language, "paste");
  // Needed for the fallback too, since polish_dictation then returns its input untrimmed.
  polished.text = trimmed(polished.text);
  return polished;
}

Result<ClipDictationResult> transcribe_clip(const CloudHttp& http, CloudDictationManager& manager,
                                            const ClipRequest& request) {
  // Normalised once, so the upload, the held clip and the comparisons with "raw" below all see the
  // same value.
  const std::string mode(settings::normalize_dictation_mode(request.mode));
  ClipDictationResult result;
  // Set before the early returns, so that an empty result still tells the caller about the
  // selection and the process.
  result.had_selection = request.context.selected_text.has_value();
  result.process_id = request.context.process_id;
  // A clip this short is a success with empty text, and no request is made.
  if (request.samples.size() < kMinClipSamples) return result;

  // Chooses the route. Only this branch holds the clip for a retry when recognition fails.
  if (parakeet_supports_language(request.language)) {
    auto wav = encode_wav_pcm16(request.samples, kWavSampleRate);
    auto uploaded = dictate_upload(http, request.token, wav, request.language, mode, request.context);
    if (!uploaded) {
      // Whatever failed, what the clinician said is kept for a retry (within the held clips'
      // limits); the error says why, so the user learns whether the service was out of reach or
      // refused the recording.
      const UploadError& e = uploaded.error();
      QH_WARN(kLogTarget, "Cloud Parakeet dictation failed, holding clip in RAM: {}", e.text);
      PendingDictation pending;
      pending.user_id = request.user_id;
      // The encoded WAV is moved, not copied, as nothing here needs it after the upload. Language,
      // mode and context go along so that a retry can repeat the request.
      pending.wav = std::move(wav);
      pending.language = request.language;
      pending.mode = mode;
      pending.context = request.context;
      pending.created_at = SystemClock::instance().steady_now();
      const auto pushed_out = manager.store_pending(std::move(pending));
      // The prefix sets this error apart from those of the other route: it means the clip is held.
      // The added sentence appears only when store_pending had to push out older clips.
      return Err("OFFLINE_PENDING: " + e.text +
                 (pushed_out > 0 ? "; the oldest recordings held for a retry were discarded to make room" : ""));
    }
    // Nothing recognised is not an error, and nothing is held for a retry.
    if (uploaded->text.empty()) return result;
    result.raw_text = uploaded->raw_text;
    if (mode == "raw") {
      // Raw mode skips macros, formatting and polish alike.
      result.text = uploaded->raw_text;
    } else if (uploaded->cleaned) {
      // The service has already cleaned this text, so only the user's macros are applied and no
      // second polish is requested.
      result.text = trimmed(audio_toolkit::apply_user_macros(uploaded->text, request.macros));
      result.cleaned = true;
    } else {
      auto finished = finish_recognised_text(http, request.token, uploaded->text, request.macros, request.custom_words,
                                             request.language);
      result.text = std::move(finished.text);
      result.cleaned = finished.changed;
    }
    return result;
  }

  // An error here goes straight to the caller; the manager is not involved.
  auto transcript =
      QH_TRY(soniox_transcribe_clip(http, request.token, request.samples, request.language, request.custom_words));
  if (transcript.empty()) return result;
  result.raw_text = transcript;
  if (mode == "raw") {
    result.text = transcript;
  } else {
    auto finished =
        finish_recognised_text(http, request.token, transcript, request.macros, request.custom_words, request.language);
    result.text = std::move(finished.text);
    // False when the polish failed or changed nothing, even if the local formatter altered the
    // text.
    result.cleaned = finished.changed;
  }
  return result;
}

}  // namespace qh::cloud_dictation
