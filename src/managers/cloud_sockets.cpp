/*
 * Opens the two streaming sockets and carries audio over the fallback one. connect_websocket hands
 * out a socket only after its service reported ready, while connect_soniox fetches a key and sends
 * the start message, so its caller can stream at once. run_soniox_stream then sends chunks and
 * delivers pieces on the calling thread until the stream ends, fails or is aborted.
 * soniox_transcribe_clip takes the same path for a finished recording, with a channel filled
 * beforehand.
 */
#include "managers/cloud_sockets.hpp"

#include <random>

#include "core/json.hpp"

namespace qh::cloud_dictation {

namespace {

constexpr const char* kSonioxTokenPath = "/api/desktop/soniox-token";
constexpr std::chrono::milliseconds kSocketPoll{20};

}  // namespace

std::vector<std::uint8_t> audio_message(const AudioChunk& chunk) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(chunk.size() * 2);
  for (std::int16_t s : chunk) {
    // Going through the unsigned type and shifts fixes the byte order whatever the host: -2
    // becomes 0xFFFE and goes out as FE, FF.
    const auto u = static_cast<std::uint16_t>(s);
    bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return bytes;
}

Result<std::unique_ptr<platform::WebSocket>> connect_websocket(const CloudHttp& http, const LiveTicket& ticket) {
  // The ticket travels in the handshake headers, so an unencrypted address is refused before
  // connecting.
  if (!is_secure_url(ticket.url, "wss")) return Err(std::string("URL error: the live address is not a wss address"));
  auto protocol = live_subprotocol_value(ticket.ticket);
  if (!protocol) return Err(std::string("failed to parse header value"));
  // One deadline covers both the handshake and the wait for "ready": if opening takes 2 s of the 3
  // s, 1 s is left for the message.
  const auto deadline = std::chrono::steady_clock::now() + kSocketOpenLimit;
  const std::string late = "site " + ticket.site + " did not become ready in time";
  platform::WebSocketOptions options;
  options.headers = {{"Sec-WebSocket-Protocol", *protocol}};
  options.ca_file = http.endpoints().ca_file;
  auto socket = platform::WebSocket::connect(ticket.url, options, deadline);
  if (!socket) return Err(socket.error().timed_out ? late : socket.error().text);
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Err(late);
    auto message = (*socket)->next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    if (!message) return Err(late);
    using Kind = platform::WebSocketMessage::Kind;
    switch (message->kind) {
      case Kind::Text: {
        auto live = read_live_message(message->data);
        if (live && live->kind == LiveMessage::Kind::Ready) return std::move(*socket);
        break;  // anything before "ready" is dropped
      }
      case Kind::Binary:
        break;
      case Kind::Close:
        return Err(websocket_close_text(CloseFrame{message->close_code, message->data}));
      case Kind::End:
        return Err(websocket_close_text(std::nullopt));
      case Kind::Error:
        return Err(message->data);
    }
  }
}

Result<std::unique_ptr<platform::WebSocket>> connect_soniox(const CloudHttp& http, const std::string& token,
                                                            const std::string& language,
                                                            const std::vector<std::string>& custom_words) {
  auto key = QH_TRY(http.post_record<SonioxToken>(std::chrono::seconds(10), token, kSonioxTokenPath, json::object(),
                                                  &decode_soniox_token));
  // The start message carries the key over this socket, so the address the web application
  // returned must be encrypted too.
  if (!is_secure_url(key.ws_url, "wss")) return Err(std::string("URL error: the Soniox address is not a wss address"));
  platform::WebSocketOptions options;
  options.ca_file = http.endpoints().ca_file;
  auto socket = platform::WebSocket::connect(key.ws_url, options, std::chrono::steady_clock::now() + kSocketOpenLimit);
  if (!socket) return Err(socket.error().timed_out ? std::string("Soniox connection timed out") : socket.error().text);
  QH_TRY_STATUS(
      (*socket)->send_text(soniox_start_message(key.api_key, language, custom_words, key.medical_dictionary)));
  return std::move(*socket);
}

Status run_soniox_stream(platform::WebSocket& socket, Channel<AudioChunk>& audio,
                         const std::function<void(const SonioxPiece&)>& deliver, const std::function<bool()>& aborted) {
  std::minstd_rand pick(std::random_device{}());
  bool audio_ended = false;
  std::chrono::steady_clock::time_point drain_deadline{};
  // A failed close is ignored because the pieces received so far have already been delivered.
  auto end_normally = [&]() -> Status {
    (void)socket.close();
    return {};
  };
  while (true) {
    if (aborted()) return Err(std::string("aborted"));
    // Audio and the service's messages are checked in a random order on every pass.
    const bool audio_first = !audio_ended && (pick() & 1);
    // Has three outcomes: nothing to send (nullopt), something sent (success) or a failed send
    // (error). The try macro leaves only this lambda, so the loop has to pass the error on itself.
    auto take_audio = [&]() -> std::optional<Status> {
      if (audio_ended) return std::nullopt;
      auto chunk = audio.try_recv();
      if (chunk) {
        auto bytes = audio_message(*chunk);
        QH_TRY_STATUS(socket.send_binary(bytes));
        return Status{};
      }
      if (audio.closed()) {
        QH_TRY_STATUS(socket.send_text(""));
        audio_ended = true;
        // The 5 s for the remaining pieces run from the end of the audio and are not extended by
        // later messages.
        drain_deadline = std::chrono::steady_clock::now() + kDrainLimit;
        return Status{};
      }
      return std::nullopt;
    };
    if (audio_first) {
      if (auto sent = take_audio()) {
        if (!*sent) return *sent;
        continue;
      }
    }
    // While audio is still flowing the socket is only polled, so sending is not held up;
    // afterwards the 20 ms wait keeps the loop from spinning.
    auto message = socket.next(audio_ended ? kSocketPoll : std::chrono::milliseconds(0));
    if (message) {
      using Kind = platform::WebSocketMessage::Kind;
      switch (message->kind) {
        case Kind::Text: {
          auto outcome = read_soniox_message(message->data);
          if (outcome.error) return Err(*outcome.error);
          // Pieces are delivered before the finished flag is looked at, because the last message
          // may carry both.
          for (const auto& piece : outcome.pieces) deliver(piece);
          if (outcome.finished) return end_normally();
          break;
        }
        case Kind::Binary:
          break;
        case Kind::Close:
          // A close frame before the audio ended means speech went unsent, hence an error; after
          // it, the close counts as a normal end.
          if (!audio_ended) return Err(websocket_close_text(CloseFrame{message->close_code, message->data}));
          return {};
        case Kind::End:
          return Err(websocket_close_text(std::nullopt));
        case Kind::Error:
          return Err(message->data);
      }
      continue;
    }
    if (audio_ended) {
      // Running out of drain time is still a success, so the caller keeps the text delivered so
      // far.
      if (std::chrono::steady_clock::now() >= drain_deadline) return end_normally();
      continue;
    }
    if (auto sent = take_audio()) {
      if (!*sent) return *sent;
      continue;
    }
    // Nothing ready: wait a little for audio.
    auto chunk = audio.recv_for(kSocketPoll);
    // An empty result just starts another pass, which checks for an abort, new messages and a
    // closed channel.
    if (chunk) {
      auto bytes = audio_message(*chunk);
      QH_TRY_STATUS(socket.send_binary(bytes));
    }
  }
}

Result<std::string> soniox_transcribe_clip(const CloudHttp& http, const std::string& token,
                                           const std::vector<float>& samples, const std::string& language,
                                           const std::vector<std::string>& custom_words) {
  auto socket = QH_TRY(connect_soniox(http, token, language, custom_words));
  Channel<AudioChunk> audio;
  // Samples beyond the limit are left out without an error.
  const std::size_t n = std::min(samples.size(), kSampleLimit);
  for (std::size_t at = 0; at < n; at += kSonioxChunkSamples) {
    // The last chunk may be shorter: a clip of two and a half chunks gives two full ones and a
    // half one.
    const std::size_t end = std::min(n, at + kSonioxChunkSamples);
    AudioChunk chunk;
    chunk.reserve(end - at);
    for (std::size_t i = at; i < end; ++i) chunk.push_back(pcm16_sample(samples[i]));
    (void)audio.try_send(std::move(chunk));
  }
  // Must come before streaming: this thread is the only sender, and the stream would otherwise
  // keep waiting for more audio.
  audio.close();
  std::string transcript;
  std::string partial;
  QH_TRY_STATUS(run_soniox_stream(*socket, audio,
                                  [&](const SonioxPiece& piece) { append_soniox_piece(transcript, partial, piece); }));
  // Text still partial when the stream ended is kept: "good morning" with a leftover "all" gives
  // "good morning all".
  const std::string rest = trimmed(partial);
  if (!rest.empty()) {
    if (!transcript.empty()) transcript.push_back(' ');
    transcript += rest;
  }
  return trimmed(transcript);
}

}  // namespace qh::cloud_dictation
