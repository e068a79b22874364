#pragma once
// The two websockets of cloud dictation: the live dictation service's socket (opened with a live
// ticket, connected only once the service said it is ready) and the fallback speech service's
// socket (a temporary key from the web application, then the start message), with the fallback
// stream's rules.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/channel.hpp"
#include "core/result.hpp"
#include "managers/cloud_dictation.hpp"
#include "managers/cloud_dictation_api.hpp"
#include "managers/cloud_dictation_text.hpp"
#include "platform/websocket.hpp"

namespace qh::cloud_dictation {

inline constexpr std::chrono::seconds kSocketOpenLimit{3};
inline constexpr std::chrono::seconds kDrainLimit{5};

// Opens the live socket for `ticket` and waits for "ready", 3 s in all.
Result<std::unique_ptr<platform::WebSocket>> connect_websocket(const CloudHttp& http, const LiveTicket& ticket);

// Fetches the fallback service's key and opens its socket (3 s), then sends the start message.
Result<std::unique_ptr<platform::WebSocket>> connect_soniox(const CloudHttp& http, const std::string& token,
                                                            const std::string& language,
                                                            const std::vector<std::string>& custom_words);

// Streams `audio` (closed by its sender at the end) and hands every piece to `deliver`. Answers
// the error text of an error end. A connection that vanishes without a close frame or a
// "finished" message is an error: the text may be cut short.
Status run_soniox_stream(
    platform::WebSocket& socket, Channel<AudioChunk>& audio, const std::function<void(const SonioxPiece&)>& deliver,
    const std::function<bool()>& aborted = [] { return false; });

// Bytes of one audio message: the samples as little-endian 16-bit integers.
std::vector<std::uint8_t> audio_message(const AudioChunk& chunk);

}  // namespace qh::cloud_dictation
