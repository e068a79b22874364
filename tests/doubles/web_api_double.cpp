#include "web_api_double.hpp"

#include "core/base64url.hpp"
#include "core/json.hpp"

namespace qh::doubles {
namespace {

CannedReply json_reply(int status, const json& body) { return CannedReply{status, body.dump(), "application/json"}; }

CannedReply bad_request(const std::string& why) { return json_reply(400, {{"error", why}}); }

}  // namespace

std::string token_subject(const std::string& token) {
  auto first = token.find('.');
  auto second = first == std::string::npos ? first : token.find('.', first + 1);
  if (second == std::string::npos) return {};
  auto payload = base64url::decode(std::string_view(token).substr(first + 1, second - first - 1));
  if (!payload) return {};
  json claims = json::parse(*payload, nullptr, false);
  if (!claims.is_object() || !claims.contains("sub") || !claims["sub"].is_string()) return {};
  return claims["sub"].get<std::string>();
}

WebApiDouble::WebApiDouble(HttpsDouble& server, std::function<std::string(const std::string&)> token_user)
    : token_user_(std::move(token_user)) {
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
      if (!body.is_object() || !body.contains("prompt") || !body["prompt"].is_string() ||
          !body.contains("conversation") || !body["conversation"].is_array()) {
        return bad_request("prompt and conversation are required");
      }
      return CannedReply{200, "## Subjective\n\nGenerated from the transcript.\n\n## Plan\n\n- Follow up in two weeks.\n",
                         "text/markdown; charset=utf-8"};
    });
  });

  server.add_route("POST", "/api/smart-pull", [this](const HttpCall& call) {
    return handle(call, [](const HttpCall& c, const std::string&) {
      json body = json::parse(c.body, nullptr, false);
      if (!body.is_object() || !body.contains("pageContent") || !body["pageContent"].is_string()) {
        return bad_request("pageContent is required");
      }
      return json_reply(200, {{"success", true},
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
      std::string lines;
      for (const auto& section : body["prompt"]["sections"]) {
        for (const auto& field : section.value("fields", json::array())) {
          json op = {{"type", "pasteTextIntoField"},
                     {"params", {{"fieldId", field.value("id", "")}, {"text", "Filled " + field.value("label", "")}}}};
          lines += op.dump() + "\n";
        }
      }
      return CannedReply{200, lines, "text/plain; charset=utf-8"};
    });
  });
}

CannedReply WebApiDouble::handle(const HttpCall& call,
                                 const std::function<CannedReply(const HttpCall&, const std::string&)>& body) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    if (auto r = replies_.find(call.path); r != replies_.end()) return r->second;
  }
  auto auth = call.headers.find("authorization");
  constexpr std::string_view kBearer = "Bearer ";
  std::string user;
  if (auth != call.headers.end() && auth->second.starts_with(kBearer)) user = token_user_(auth->second.substr(kBearer.size()));
  if (user.empty()) return json_reply(401, {{"error", "Unauthorized"}});
  return body(call, user);
}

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

std::vector<HttpCall> WebApiDouble::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace qh::doubles
