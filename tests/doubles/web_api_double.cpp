/*
 * Registers mock API routes on an HTTPS double and answers them from fixed data or from the
 * request body. The constructor's routes record the call first and then look for a replacement
 * under its path. All but the version check do this in `handle`, which then turns the bearer token
 * into a user id before the route's own lambda runs. Route callbacks and test code share the
 * recorded calls, the replacements and the minimum version, so one mutex guards all three. The
 * routes capture `this`, so the object must outlive the last request the server passes to it.
 */
#include "web_api_double.hpp"

#include <cstdlib>

#include "core/base64url.hpp"
#include "core/json.hpp"

namespace qh::doubles {
namespace {

CannedReply bad_request(const std::string& why) { return json_reply(400, {{"error", why}}); }

}  // namespace

// Takes the text between the first two dots: in "aaa.bbb.ccc" they stand at 3 and 7, so "bbb" is
// decoded. Too few dots, bad base64url, a payload that is not a JSON object and a `sub` that is
// not a string all give an empty string, which `handle` takes as no user when this serves as
// `token_user`.
std::string token_subject(const std::string& token) {
  auto first = token.find('.');
  // A token without a dot carries npos through, so the check below covers one missing dot as well
  // as two.
  auto second = first == std::string::npos ? first : token.find('.', first + 1);
  if (second == std::string::npos) return {};
  auto payload = base64url::decode(std::string_view(token).substr(first + 1, second - first - 1));
  if (!payload) return {};
  // With exceptions turned off, malformed JSON gives a discarded value, which fails the
  // is_object() test.
  json claims = json::parse(*payload, nullptr, false);
  if (!claims.is_object() || !claims.contains("sub") || !claims["sub"].is_string()) return {};
  return claims["sub"].get<std::string>();
}

WebApiDouble::WebApiDouble(HttpsDouble& server, std::function<std::string(const std::string&)> token_user)
    : token_user_(std::move(token_user)) {
  // Needs no token, so it repeats the record-and-replace steps instead of calling `handle`. The
  // lock is held to the end because the reply reads `min_version_`.
  server.add_route("GET", "/api/version-requirements", [this](const HttpCall& call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    if (auto r = replies_.find(call.path); r != replies_.end()) return r->second;
    return json_reply(200, {{"minVersion", min_version_}});
  });

  server.add_route("GET", "/api/desktop/dictation-settings", [this](const HttpCall& call) {
    return handle(call, [](const HttpCall&, const std::string&) {
      return json_reply(200, {{"medicalDictionary", json::array({"metoprolol", "atorvastatin"})},
                              {"dictationMacros", json::array({{{"id", "web-1"},
                                                                {"trigger", "normal exam"},
                                                                {"replacement", "Normal examination."},
                                                                {"enabled", true},
                                                                {"noLeadingSpace", false}}})},
                              {"dictationMode", "smart"}});
    });
  });

  server.add_route("POST", "/api/chat/generate", [this](const HttpCall& call) {
    return handle(call, [](const HttpCall& c, const std::string&) {
      json body = json::parse(c.body, nullptr, false);
      if (c.query.count("mode") == 0 || c.query.at("mode") != "NORMAL") return bad_request("unknown mode");
      if (!body.is_object() || !body.contains("prompt") || !body["prompt"].is_object() ||
          !body.contains("conversation") || !body["conversation"].is_object()) {
        return bad_request("prompt and conversation are required");
      }
      // The note names the template and repeats the transcript, so a test can see both arrived.
      std::string transcript;
      // Each missing level falls back to an empty default, so a conversation without a transcript
      // still yields a note. The last value() returns a temporary, which the const reference keeps
      // alive for the loop.
      const json& chunks = body["conversation"]
                               .value("medicalContext", json::object())
                               .value("transcript", json::object())
                               .value("chunks", json::array());
      // The space goes in only once there is text: chunks "a" and "b" give "a b".
      for (const auto& chunk : chunks) transcript += (transcript.empty() ? "" : " ") + chunk.value("text", "");
      return CannedReply{200,
                         "## Subjective\n\n" + transcript + "\n\n## Plan\n\n- Follow up in two weeks (" +
                             body["prompt"].value("name", "") + ").\n",
                         "text/markdown; charset=utf-8"};
    });
  });

  server.add_route("POST", "/api/smart-pull", [this](const HttpCall& call) {
    return handle(call, [](const HttpCall& c, const std::string&) {
      json body = json::parse(c.body, nullptr, false);
      if (!body.is_object() || !body.contains("pageContent") || !body["pageContent"].is_string()) {
        return bad_request("pageContent is required");
      }
      return json_reply(
          200, {{"success", true},
                {"extractedContent", "Chart summary: " + body["pageContent"].get<std::string>().substr(0, 200)}});
    });
  });

  server.add_route("POST", "/api/chat/generate/inplace", [this](const HttpCall& call) {
    return handle(call, [](const HttpCall& c, const std::string&) {
      json body = json::parse(c.body, nullptr, false);
      if (c.query.count("stream") == 0 || c.query.at("stream") != "true") return bad_request("stream=true is required");
      if (!body.is_object() || !body.contains("prompt") || !body["prompt"].is_object() ||
          !body["prompt"].contains("sections") || !body["prompt"]["sections"].is_array()) {
        return bad_request("prompt.sections is required");
      }
      // One field operation a line, each filling the field with its own name.
      std::string lines;
      for (const auto& section : body["prompt"]["sections"]) {
        for (const auto& field : section.value("fields", json::array())) {
          json op = {{"operation", "pasteTextIntoField"},
                     {"params",
                      {{"selector", field.value("selector", "")}, {"content", "Filled " + field.value("name", "")}}}};
          // dump() without an indent escapes line breaks inside strings, so each operation stays
          // on one line and "\n" can separate them.
          lines += op.dump() + "\n";
        }
      }
      return CannedReply{200, lines, "text/plain; charset=utf-8"};
    });
  });
}

// A replacement is returned before the token is read, so a replaced path also answers calls that
// have no valid token.
CannedReply WebApiDouble::handle(const HttpCall& call,
                                 const std::function<CannedReply(const HttpCall&, const std::string&)>& body) {
  {
    // The lock ends with this block. `token_user_` and `body` run without it, so they may call
    // `set_reply` or `calls` without deadlocking on the non-recursive mutex.
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    if (auto r = replies_.find(call.path); r != replies_.end()) return r->second;
  }
  auto auth = call.headers.find("authorization");
  constexpr std::string_view kBearer = "Bearer ";
  std::string user;
  // The scheme must match exactly, including its space: "Bearer abc" passes on "abc", while
  // "bearer abc" leaves the user empty.
  if (auth != call.headers.end() && auth->second.starts_with(kBearer))
    user = token_user_(auth->second.substr(kBearer.size()));
  // A missing header, another scheme and a token refused by `token_user_` all end here.
  if (user.empty()) return json_reply(401, {{"error", "Unauthorized"}});
  return body(call, user);
}

void WebApiDouble::serve_test_replies(HttpsDouble& server) {
  // Tests outside this process replace an answer: POST /test/web-api-reply?path=<path>&status=<n>
  // with the body to answer (status 0 clears the replacement).
  server.add_route("POST", "/test/web-api-reply", [this](const HttpCall& call) {
    auto path = call.query.find("path");
    auto status = call.query.find("status");
    if (path == call.query.end() || status == call.query.end()) return bad_request("path and status are required");
    // atoi gives 0 for text that does not start with a number, so such a status clears the
    // replacement too.
    const int code = std::atoi(status->second.c_str());
    set_reply(path->second,
              code == 0 ? std::nullopt : std::optional<CannedReply>(CannedReply{code, call.body, "text/plain"}));
    return json_reply(200, {{"ok", true}});
  });
}

// `path` must equal the path of the call exactly, and it has an effect only on routes that look in
// `replies_`. A second reply for the same path overwrites the first; clearing a path that has none
// does nothing.
void WebApiDouble::set_reply(const std::string& path, std::optional<CannedReply> reply) {
  std::lock_guard lock(mutex_);
  if (reply) {
    replies_[path] = *reply;
  } else {
    replies_.erase(path);
  }
}

void WebApiDouble::set_min_version(std::string version) {
  std::lock_guard lock(mutex_);
  min_version_ = std::move(version);
}

// Returns a copy made under the lock, so a test can walk it while requests still arrive. Calls
// answered with 400, 401 or a replacement are included.
std::vector<HttpCall> WebApiDouble::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace qh::doubles
