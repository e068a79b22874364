#pragma once
// The command bridge as the pages see it: a script the shell places in each page it serves gives the
// page `window.__QUILLHARBOR__` with `invoke(command, args)` (a promise resolved with the JSON result
// or rejected with the error text) and `listen(event, handler)` (resolves to an unlisten function).
// Page and shell exchange JSON text messages:
//   page -> shell  {"type":"invoke","id":N,"cmd":"name","args":{...}}
//   shell -> page  {"type":"reply","id":N,"ok":true,"value":...} | {"type":"reply","id":N,"ok":false,"error":...}
//   shell -> page  {"type":"event","event":"name","payload":...}
// In a window the messages travel through the web view's script message handler "quillharbor";
// over the headless bridge through a websocket at "/bridge".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace qh::platform::page_bridge {

// The script placed at the start of every page.
const std::string& script();

// The address of `page` (a path) as the window `window` loads it: every window but "main" names
// itself in the query ("?window=<label>"), from which the page learns which window it is (the
// overlay page shows the pill in one window and the controls in the other). A label that is not
// letters, digits, "_" and "-" (at most 64) counts as "main".
std::string page_for_window(std::string_view page, std::string_view window);
// Whether `window` is a window label as pages may name it: 1 to 64 letters, digits, "_" and "-".
bool is_window_label(std::string_view window);

// The scripts placed at the start of every page: the bridge's, then `extra` in order.
std::vector<std::string> scripts(std::span<const std::string> extra);

// With the identity provider at a local stand-in: the pages' requests to `identity_hosts` go
// through the core's `native_http_request` (which sends them to the stand-in under its own
// authority), and the pages keep their cloud documents in memory (the cloud database has no
// stand-in). Placed after the bridge's script.
std::string identity_stand_in_script(std::span<const std::string> identity_hosts);

struct InvokeMessage {
  std::uint64_t id;
  std::string command;
  json args;
};

// Arrays and objects in one page message nest at most this deep; the arguments sit at the second
// level. Pages send flat records, a few levels deep.
inline constexpr std::size_t MAX_MESSAGE_DEPTH = 512;

// Parses a page message as strict JSON; an error for anything that is not a well-formed invoke.
// A string escape of half a surrogate pair ("\ud83d", which JSON.stringify writes for a lone
// surrogate) reads as U+FFFD, as the browser itself encodes such a string in UTF-8.
Result<InvokeMessage> parse_invoke(std::string_view text);
// The call id of a message, found by a scan that only follows strings and brackets, so that a call
// is answered whatever else is wrong with its message.
std::optional<std::uint64_t> message_id(std::string_view text);
// The answer to a message that parse_invoke refused with `error`, when the message carries an id.
std::optional<std::string> refusal_message(std::string_view text, std::string_view error);

// The answer to call `id`: `json_text` is the JSON text of the value (ok) or of the rejection reason.
std::string reply_message(std::uint64_t id, bool ok, std::string_view json_text);
std::string event_message(std::string_view event, const ojson& payload);

}  // namespace qh::platform::page_bridge
