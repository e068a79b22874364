/*
 * Answers the account and token calls of an identity service with JSON replies, from accounts,
 * custom tokens and refresh tokens held in memory. Each successful sign-in goes through
 * session_reply(), which issues a refresh token, saves it if a sessions file is set, and adds an
 * ID token from mint(). The token endpoint later trades the refresh token for a new ID token.
 * mutex_ guards the maps: add_user(), add_custom_token() and id_token() take it themselves, while
 * mint(), session_reply(), save_sessions() and account_by_uid() expect it to be held.
 */
#include "identity_double.hpp"

#include <chrono>

#include "core/base64url.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "stand_in_state.hpp"
#include "web_api_double.hpp"

namespace qh::doubles {
namespace {

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

CannedReply error_reply(const std::string& message) {
  // Clients tell failures apart by `message`, since the status is 400 for all of them.
  json body = {{"error",
                {{"code", 400},
                 {"message", message},
                 {"errors", json::array({{{"message", message}, {"domain", "global"}, {"reason", "invalid"}}})}}}};
  return CannedReply{400, body.dump(), "application/json"};
}

// Fields of a form-encoded body ("a=1&b=2"), with "%XX" and "+" decoded.
std::map<std::string, std::string> form_fields(const std::string& body) {
  // Runs on each key and value after the split, so an encoded separator stays data: "a=x%26y+z"
  // gives the field a the value "x&y z".
  auto decode = [](std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '+') {
        out += ' ';
      } else if (text[i] == '%' && i + 2 < text.size()) {
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  std::map<std::string, std::string> fields;
  std::string_view rest = body;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    // A piece without "=" is dropped, so a JSON body normally leaves the map empty, which the
    // token endpoint takes as its sign to parse JSON. A repeated key keeps its last value.
    if (eq != std::string_view::npos) fields[decode(pair.substr(0, eq))] = decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return fields;
}

json parse_body(const HttpCall& call) {
  // Parsing without exceptions marks bad input as discarded. Handlers then get an empty object, on
  // which value() yields its defaults; on a non-object it would throw.
  json body = json::parse(call.body, nullptr, false);
  return body.is_object() ? body : json::object();
}

}  // namespace

IdentityDouble::IdentityDouble(HttpsDouble& server, const TokenSigner& signer, std::string project_id,
                               std::string issuer_prefix)
    : signer_(signer), project_id_(std::move(project_id)), issuer_prefix_(std::move(issuer_prefix)) {
  // Each call is served at its plain path and with the host as first segment, as in
  // "/<host>/v1/token", so a client may keep the host name in its path. The handlers capture this
  // object, which must outlive the requests and stay where it is in memory.
  auto route = [&server](const std::string& host, const std::string& path, auto handler) {
    server.add_route("POST", path, handler);
    server.add_route("POST", "/" + host + path, handler);
  };
  const std::string accounts = "identitytoolkit.googleapis.com";

  route(accounts, "/v1/accounts:signUp", [this](const HttpCall& call) {
    json body = parse_body(call);
    const std::string email = body.value("email", "");
    const std::string password = body.value("password", "");
    if (email.empty()) return error_reply("MISSING_EMAIL");
    if (password.size() < 6) return error_reply("WEAK_PASSWORD : Password should be at least 6 characters");
    {
      // The lock ends with this block because add_user() takes it again.
      std::lock_guard lock(mutex_);
      if (by_email_.contains(email)) return error_reply("EMAIL_EXISTS");
    }
    add_user(email, password);
    std::lock_guard lock(mutex_);
    return session_reply(by_email_.at(email));
  });

  route(accounts, "/v1/accounts:signInWithPassword", [this](const HttpCall& call) {
    json body = parse_body(call);
    std::lock_guard lock(mutex_);
    auto it = by_email_.find(body.value("email", ""));
    if (it == by_email_.end() || it->second.password != body.value("password", "")) {
      return error_reply("INVALID_LOGIN_CREDENTIALS");
    }
    return session_reply(it->second);
  });

  route(accounts, "/v1/accounts:signInWithCustomToken", [this](const HttpCall& call) {
    json body = parse_body(call);
    std::lock_guard lock(mutex_);
    auto token = custom_tokens_.find(body.value("token", ""));
    if (token == custom_tokens_.end()) return error_reply("INVALID_CUSTOM_TOKEN");
    // The token stays valid for further sign-ins. A uid without an account still gets a session,
    // with an empty email and an ID token without email claims.
    const Account* account = account_by_uid(token->second);
    Account anonymous{token->second, "", ""};
    return session_reply(account ? *account : anonymous);
  });

  route(accounts, "/v1/accounts:lookup", [this](const HttpCall& call) {
    json body = parse_body(call);
    const std::string uid = token_subject(body.value("idToken", ""));
    std::lock_guard lock(mutex_);
    if (uid.empty()) return error_reply("INVALID_ID_TOKEN");
    // A uid that no account has is still answered, just without email and provider. The two times
    // are milliseconds as text, hence the factor 1000.
    const Account* account = account_by_uid(uid);
    json user = {{"localId", uid},
                 {"emailVerified", false},
                 {"lastLoginAt", std::to_string(unix_now() * 1000)},
                 {"createdAt", std::to_string(unix_now() * 1000)},
                 {"providerUserInfo", json::array()}};
    if (account && !account->email.empty()) {
      user["email"] = account->email;
      user["providerUserInfo"] = json::array({{{"providerId", "password"},
                                               {"email", account->email},
                                               {"federatedId", account->email},
                                               {"rawId", account->email}}});
    }
    return CannedReply{200,
                       json{{"kind", "identitytoolkit#GetAccountInfoResponse"}, {"users", json::array({user})}}.dump(),
                       "application/json"};
  });

  route("securetoken.googleapis.com", "/v1/token", [this](const HttpCall& call) {
    auto fields = form_fields(call.body);
    if (fields.empty()) {
      json body = parse_body(call);
      for (const auto& key : {"grant_type", "refresh_token"}) fields[key] = body.value(key, "");
    }
    std::lock_guard lock(mutex_);
    auto it = refresh_tokens_.find(fields["refresh_token"]);
    if (fields["grant_type"] != "refresh_token" || it == refresh_tokens_.end())
      return error_reply("INVALID_REFRESH_TOKEN");
    // The refresh token is not replaced: the same one goes back and works again. One minted token
    // serves as both access and ID token.
    const std::string uid = it->second;
    const std::string token = mint(uid);
    json body = {{"access_token", token},      {"expires_in", "3600"}, {"token_type", "Bearer"},
                 {"refresh_token", it->first}, {"id_token", token},    {"user_id", uid},
                 {"project_id", project_id_}};
    return CannedReply{200, body.dump(), "application/json"};
  });
}

void IdentityDouble::serve_test_tokens(HttpsDouble& server) {
  server.add_get("/test/id-token", [this](const std::map<std::string, std::string>& query) {
    auto sub = query.count("sub") ? query.at("sub") : std::string("test-user");
    return CannedReply{200, id_token(sub), "text/plain"};
  });
}

void IdentityDouble::keep_sessions_in(std::filesystem::path file) {
  const auto text = read_text_file(file);
  // With no text there is nothing to restore, and text that is not a JSON object is passed over.
  // Restored tokens join those already in memory.
  const json kept = text ? json::parse(*text, nullptr, false) : json::object();
  std::lock_guard lock(mutex_);
  if (kept.is_object()) {
    const json tokens = kept.value("refreshTokens", json::object());
    for (const auto& [token, uid] : tokens.items()) {
      if (uid.is_string()) refresh_tokens_[token] = uid.get<std::string>();
    }
  }
  sessions_file_ = std::move(file);
}

// Caller holds the lock.
void IdentityDouble::save_sessions() const {
  // Without keep_sessions_in() sessions live in memory only. Otherwise the whole token map is
  // written each time, so the file holds earlier tokens as well.
  if (!sessions_file_) return;
  write_private_file(*sessions_file_, json{{"refreshTokens", refresh_tokens_}}.dump());
}

std::string IdentityDouble::add_user(const std::string& email, const std::string& password, std::string uid) {
  if (uid.empty()) {
    uid = "uid-";
    for (char ch : email) uid += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '-';
  }
  std::lock_guard lock(mutex_);
  by_email_[email] = Account{uid, email, password};
  return uid;
}

void IdentityDouble::add_custom_token(const std::string& token, const std::string& uid) {
  std::lock_guard lock(mutex_);
  custom_tokens_[token] = uid;
}

std::string IdentityDouble::id_token(const std::string& uid) const {
  std::lock_guard lock(mutex_);
  return mint(uid);
}

// Caller holds the lock.
std::string IdentityDouble::mint(const std::string& uid) const {
  // The expiry of one hour matches the "3600" that the replies announce. A refreshed token gets a
  // new auth_time too.
  const auto now = unix_now();
  json claims = {{"iss", issuer_prefix_ + project_id_},
                 {"aud", project_id_},
                 {"auth_time", now},
                 {"user_id", uid},
                 {"sub", uid},
                 {"iat", now},
                 {"exp", now + 3600}};
  // The map is keyed by email, so the uid is searched for; with no match the token carries no
  // email claims.
  for (const auto& [email, account] : by_email_) {
    if (account.uid == uid) {
      claims["email"] = email;
      claims["email_verified"] = false;
      claims["firebase"] = {{"identities", {{"email", json::array({email})}}}, {"sign_in_provider", "password"}};
    }
  }
  return signer_.mint(claims);
}

const IdentityDouble::Account* IdentityDouble::account_by_uid(const std::string& uid) const {
  // The pointer leads into by_email_, so the caller must hold the lock while using it. Null means
  // that no account has this uid.
  for (const auto& [_, account] : by_email_) {
    if (account.uid == uid) return &account;
  }
  return nullptr;
}

// Caller holds the lock.
CannedReply IdentityDouble::session_reply(const Account& account) {
  std::uint8_t random[24];
  secure_random_bytes(random, sizeof random);
  const std::string refresh = "refresh-" + base64url::encode(std::span<const std::uint8_t>(random, sizeof random));
  refresh_tokens_[refresh] = account.uid;
  // Saved before the reply goes out, so that a token the client has seen can be restored from the
  // file after a restart.
  save_sessions();
  json body = {{"kind", "identitytoolkit#VerifyPasswordResponse"},
               {"localId", account.uid},
               {"email", account.email},
               {"displayName", ""},
               {"idToken", mint(account.uid)},
               {"registered", true},
               {"refreshToken", refresh},
               {"expiresIn", "3600"}};
  return CannedReply{200, body.dump(), "application/json"};
}

}  // namespace qh::doubles
