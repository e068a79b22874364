/*
 * Supplies the script that gives a page its invoke and listen calls, and reads and writes the JSON
 * messages that pass between the page and the application. parse_invoke turns a page's text into a
 * checked call; reply_message answers with the same id, by which the script finds the waiting
 * promise, and event_message reaches listeners by event name. When a text cannot be accepted,
 * refusal_message searches it for the id by a simple scan, so that the page's promise can still be
 * rejected. Apart from the constant script text, nothing is kept between calls.
 */
#include "platform/page_bridge.hpp"

#include <cctype>
#include <charconv>

namespace qh::platform::page_bridge {

// A label has 1 to 64 letters, digits, underscores or hyphens, so it can stand in a query without
// escaping.
bool is_window_label(std::string_view window) {
  if (window.empty() || window.size() > 64) return false;
  for (char c : window) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

std::string page_for_window(std::string_view page, std::string_view window) {
  std::string out(page);
  // The script takes a missing window parameter to mean "main", so that window needs no query; an
  // unusable label gives the bare page too. Otherwise "index.html" and "settings" give
  // "index.html?window=settings". The page must not bring a query of its own, because "?" is added
  // unconditionally.
  if (window == "main" || !is_window_label(window)) return out;
  return out + "?window=" + std::string(window);
}

// The page's side of the bridge, built on the first call and returned by reference. Running it
// again in the same page does nothing, so pending calls survive. Where the webkit message handler
// exists, messages leave through postMessage and come back through __QUILLHARBOR_RECEIVE__.
// Elsewhere a WebSocket carries both directions, and calls made before it opens wait in a queue
// that is sent in order.
const std::string& script() {
  // In the script, invoke stores its promise before sending, so that a reply or a closed socket
  // can settle it; calls made after the close are rejected at once. Calls and listeners draw their
  // ids from one counter. receive copies the handlers before calling them, so a handler can
  // unregister during an event, and an exception in one is logged without keeping the event from
  // the rest.
  static const std::string text = R"JS((() => {
  if (window.__QUILLHARBOR__) return;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  // Set once the page's connection to the application has closed for good (headless only).
  let bridgeClosed = false;
  const receive = (text) => {
    let m;
    try { m = JSON.parse(text); } catch { return; }
    if (m.type === "reply") {
      const p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      if (m.ok) p.resolve(m.value); else p.reject(m.error);
    } else if (m.type === "event") {
      const handlers = listeners.get(m.event);
      if (!handlers) return;
      for (const h of [...handlers.values()]) {
        try { h({ event: m.event, payload: m.payload }); } catch (e) { console.error(e); }
      }
    }
  };
  let send;
  const native = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillharbor;
  if (native) {
    send = (m) => native.postMessage(JSON.stringify(m));
    Object.defineProperty(window, "__QUILLHARBOR_RECEIVE__", { value: receive });
  } else {
    const label = new URLSearchParams(location.search).get("window") || "main";
    // The secret comes in the address's fragment (never sent to a server) and is kept for this tab
    // in session storage, which only pages of this origin can read. A browser the program started
    // brings a one-time launch code there instead, which the bridge trades for the secret once.
    const key = "quillharbor-bridge-secret";
    const fragment = new URLSearchParams(location.hash.slice(1));
    const given = fragment.get("secret");
    const launch = fragment.get("launch");
    if (given || launch) history.replaceState(history.state, "", location.pathname + location.search);
    const secretReady = given
      ? Promise.resolve(given)
      : launch
        ? fetch("/launch", { method: "POST", body: launch, cache: "no-store" })
            .then((r) => (r.ok ? r.json() : {}))
            .then((answer) => answer.secret, () => undefined)
            .then((secret) => (typeof secret === "string" ? secret : sessionStorage.getItem(key) || ""))
        : Promise.resolve(sessionStorage.getItem(key) || "");
    // The address printed at the program's next start carries a new secret; opened in this tab it
    // changes only the fragment, so the page loads again to connect with it.
    window.addEventListener("hashchange", () => {
      const next = new URLSearchParams(location.hash.slice(1)).get("secret");
      if (!next) return;
      history.replaceState(history.state, "", location.pathname + location.search);
      if (next === sessionStorage.getItem(key)) return;
      sessionStorage.setItem(key, next);
      location.reload();
    });
    const queue = [];
    let ws = null;
    let open = false;
    let closed = false;
    const closedText = "The connection to the application was closed.";
    secretReady.then((secret) => {
      if (secret) sessionStorage.setItem(key, secret);
      ws = new WebSocket(
        `ws://${location.host}/bridge?window=${encodeURIComponent(label)}&secret=${encodeURIComponent(secret)}`);
      ws.onopen = () => { open = true; for (const t of queue.splice(0)) ws.send(t); };
      ws.onmessage = (e) => receive(e.data);
      ws.onclose = () => {
        open = false;
        closed = true;
        for (const p of pending.values()) p.reject(closedText);
        pending.clear();
        // The page learns that the application is gone (it ended, or refused this page).
        bridgeClosed = true;
        receive(JSON.stringify({ type: "event", event: "bridge-closed", payload: null }));
      };
    });
    send = (m) => {
      const t = JSON.stringify(m);
      if (open) ws.send(t);
      else if (!closed) queue.push(t);
      else {
        const p = pending.get(m.id);
        pending.delete(m.id);
        if (p) p.reject(closedText);
      }
    };
  }
  const api = {
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        send({ type: "invoke", id, cmd, args: args ?? {} });
      });
    },
    listen(event, handler) {
      let handlers = listeners.get(event);
      if (!handlers) { handlers = new Map(); listeners.set(event, handlers); }
      const id = nextId++;
      handlers.set(id, handler);
      // A page that listens after the close still learns of it.
      if (event === "bridge-closed" && bridgeClosed) {
        setTimeout(() => { try { handler({ event, payload: null }); } catch (e) { console.error(e); } }, 0);
      }
      return Promise.resolve(() => {
        const current = listeners.get(event);
        if (!current) return;
        current.delete(id);
        if (current.size === 0) listeners.delete(event);
      });
    },
  };
  Object.defineProperty(window, "__QUILLHARBOR__", { value: Object.freeze(api) });
})();)JS";
  return text;
}

std::vector<std::string> scripts(std::span<const std::string> extra) {
  // The bridge comes first, so that extra scripts run in this order find window.__QUILLHARBOR__
  // defined.
  std::vector<std::string> out{script()};
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// The script replaces window.fetch: an https request to a listed host goes to the application as
// native_http_request, while others reach the page's own fetch. Host names are compared exactly
// with URL.hostname, which is lower case, so the list must be too. A failed call becomes a
// TypeError, as fetch reports a network failure, and statuses such as 204 get a null body because
// Response refuses any other.
std::string identity_stand_in_script(std::span<const std::string> identity_hosts) {
  json hosts = json::array();
  for (const auto& host : identity_hosts) hosts.push_back(host);
  // The host list is JSON text with "<" escaped, so a host name can never end the script.
  std::string list;
  for (char c : hosts.dump(-1, ' ', true)) list += c == '<' ? std::string("\\u003c") : std::string(1, c);
  std::string text = R"JS((() => {
  Object.defineProperty(window, "__QUILLHARBOR_STAND_INS__", {
    value: Object.freeze({ cloudDatabase: "stand-in" }), writable: false, configurable: false,
  });
  const hosts = new Set(@HOSTS@);
  const pageFetch = window.fetch.bind(window);
  const noBody = new Set([101, 204, 205, 304]);
  window.fetch = async (input, init) => {
    const request = new Request(input, init);
    const url = new URL(request.url);
    if (url.protocol !== "https:" || !hosts.has(url.hostname)) return pageFetch(input, init);
    const headers = {};
    request.headers.forEach((value, name) => { headers[name] = value; });
    const args = { method: request.method, url: url.href, headers };
    if (request.method !== "GET" && request.method !== "HEAD") args.body = await request.text();
    let answer;
    try {
      answer = await window.__QUILLHARBOR__.invoke("native_http_request", args);
    } catch (error) {
      throw new TypeError(String(error));
    }
    const [status, body] = answer;
    return new Response(noBody.has(status) ? null : body, { status, headers: { "content-type": "application/json" } });
  };
})();)JS";
  // 7 is the length of the marker. Just its first occurrence is replaced, and if it were gone from
  // the script, replace would throw.
  text.replace(text.find("@HOSTS@"), 7, list);
  return text;
}

namespace {

constexpr std::string_view MALFORMED = "malformed bridge message";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The value of four hex digits at `at`, or nothing.
std::optional<unsigned> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    // Each digit moves the earlier ones up four bits, so "00e9" gives 0xE9.
    value <<= 4;
    if (c >= '0' && c <= '9')
      value |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      value |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      value |= static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
  }
  return value;
}

// The end of the string whose opening quote is at `open` (the index of its closing quote), or npos.
std::size_t string_end(std::string_view text, std::size_t open) {
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    // Skips the character after a backslash, so an escaped quote does not end the string.
    if (text[i] == '\\')
      ++i;
    else if (text[i] == '"')
      return i;
  }
  return std::string_view::npos;
}

// The text with every escaped half of a surrogate pair that has no partner replaced by "\ufffd";
// nothing when there is none. Everything else is left to the parser.
std::optional<std::string> without_lone_surrogates(std::string_view text) {
  // out stays empty until the first lone half is found, so ordinary text is not copied. From then
  // on, copied marks where the text not yet taken over begins.
  std::optional<std::string> out;
  std::size_t copied = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) continue;
    if (text[i + 1] != 'u') {
      ++i;
      continue;
    }
    const auto unit = hex4(text, i + 2);
    // Not a surrogate, or not four hex digits: the escape stays as it is.
    if (!unit || *unit < 0xD800 || *unit > 0xDFFF) {
      ++i;
      continue;
    }
    // hex4 succeeded, so i + 6 is at most the text's length and substr cannot throw. A high half
    // followed by anything but a low half falls through and is replaced; what follows is then
    // examined by itself.
    if (*unit <= 0xDBFF && text.substr(i + 6, 2) == "\\u") {
      if (const auto low = hex4(text, i + 8); low && *low >= 0xDC00 && *low <= 0xDFFF) {
        i += 11;  // a whole pair
        continue;
      }
    }
    if (!out) out.emplace();
    out->append(text.substr(copied, i - copied)).append("\\ufffd");
    // The lone escape is 6 characters long; i moves 5 and the loop adds the last.
    copied = i + 6;
    i += 5;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

}  // namespace

Result<InvokeMessage> parse_invoke(std::string_view text) {
  // Must outlive the parse, which reads the repaired text through a view.
  const auto repaired = without_lone_surrogates(text);
  auto parsed = json_strict::parse(repaired ? std::string_view(*repaired) : text, {.max_depth = MAX_MESSAGE_DEPTH});
  if (!parsed) {
    // The parser's own texts quote the message; only the depth is worth telling the page.
    const bool too_deep = parsed.error() == json_strict::too_deep_error(MAX_MESSAGE_DEPTH);
    return std::unexpected(too_deep ? std::string(MALFORMED) + ": " + parsed.error() : std::string(MALFORMED));
  }
  json& m = *parsed;
  if (!m.is_object()) return std::unexpected(std::string(MALFORMED));
  auto type = m.find("type");
  auto id = m.find("id");
  auto cmd = m.find("cmd");
  // Each end() test stands before the use of its iterator. The id has to be an unsigned integer,
  // so -1, 1.5 and "1" are refused.
  if (type == m.end() || *type != "invoke" || id == m.end() || !id->is_number_unsigned() || cmd == m.end() ||
      !cmd->is_string()) {
    return std::unexpected(std::string(MALFORMED));
  }
  // Arguments that are not an object reach the dispatcher as they are: it rejects each required
  // argument by its key, so the call is always answered.
  json args = json::object();
  // Missing or null arguments become an empty object.
  if (auto a = m.find("args"); a != m.end() && !a->is_null()) args = std::move(*a);
  return InvokeMessage{id->get<std::uint64_t>(), cmd->get<std::string>(), std::move(args)};
}

// Scans instead of parsing, so it also works on text the parser rejects. Only a key of the
// outermost object counts: in {"args":{"id":9},"id":7} the first "id" stands at depth 2 and is
// passed over, and the answer is 7. The first such key decides; if its value is unusable, there is
// no id.
std::optional<std::uint64_t> message_id(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  if (i == text.size() || text[i] != '{') return std::nullopt;
  std::size_t depth = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // The scan starts on "{", so depth is at least 1 here and cannot wrap below zero. Text after
      // the outermost object is not looked at.
      if (--depth == 0) return std::nullopt;
    } else if (c == '"') {
      const std::size_t end = string_end(text, i);
      if (end == std::string_view::npos) return std::nullopt;
      const bool is_id = depth == 1 && text.substr(i + 1, end - i - 1) == "id";
      // Jumps to the closing quote, so that brackets inside strings do not change the depth.
      i = end;
      if (!is_id) continue;
      std::size_t j = end + 1;
      while (j < text.size() && is_space(text[j])) ++j;
      if (j == text.size() || text[j] != ':') continue;  // a value "id", not the key
      ++j;
      while (j < text.size() && is_space(text[j])) ++j;
      std::size_t digits = j;
      while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
      // The digits must end the value: 7.5 and 7e2 are refused rather than read as 7. A leading
      // zero, as in 07, is not JSON and is refused below, while 0 itself passes.
      const bool delimited =
          digits == text.size() || is_space(text[digits]) || text[digits] == ',' || text[digits] == '}';
      if (digits == j || !delimited || (text[j] == '0' && digits - j > 1)) return std::nullopt;
      std::uint64_t value = 0;
      const auto [ptr, ec] = std::from_chars(text.data() + j, text.data() + digits, value);
      // A number above 64 bits, such as 18446744073709551616, gives no id instead of a wrong one.
      if (ec != std::errc()) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

std::optional<std::string> refusal_message(std::string_view text, std::string_view error) {
  const auto id = message_id(text);
  // Without an id the page has no promise this answer could reach.
  if (!id) return std::nullopt;
  // dump makes the error a quoted JSON string with its special characters escaped, as
  // reply_message expects JSON text.
  return reply_message(*id, false, json(std::string(error)).dump());
}

std::string reply_message(std::uint64_t id, bool ok, std::string_view json_text) {
  // The value arrives as JSON text from the reply channel; an empty or broken text becomes null.
  json checked = json::parse(json_text, nullptr, false);
  // The parse serves only as a check, because a broken value would spoil the whole message. Valid
  // text is passed on unchanged, which keeps its key order and number spelling. For id 7, true and
  // an empty text the result is {"type":"reply","id":7,"ok":true,"value":null}.
  const std::string value = checked.is_discarded() ? "null" : std::string(json_text);
  return "{\"type\":\"reply\",\"id\":" + std::to_string(id) + ",\"ok\":" + (ok ? "true" : "false") +
         (ok ? ",\"value\":" : ",\"error\":") + value + "}";
}

std::string event_message(std::string_view event, const ojson& payload) {
  ojson m = ojson::object();
  m["type"] = "event";
  m["event"] = std::string(event);
  m["payload"] = payload;
  // Invalid UTF-8 in the name or payload becomes U+FFFD; with the default handler dump would throw
  // and the event would be lost.
  return m.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace qh::platform::page_bridge
