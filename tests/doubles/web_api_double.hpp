#pragma once
// A stand-in for the web application's API as the pages use it, served by the HTTPS double:
//   GET  /api/version-requirements              {"minVersion": ...} (no token)
//   GET  /api/desktop/dictation-settings        {medicalDictionary, dictationMacros, dictationMode}
//   POST /api/chat/generate?mode=NORMAL         {prompt, conversation} -> the note as Markdown text
//   POST /api/smart-pull                        {pageContent, pageUrl, forceRefresh} -> {success, extractedContent}
//   POST /api/chat/generate/inplace?stream=true {prompt: {sections}, conversation} -> one field operation a line
//   POST /test/web-api-reply?path=<path>&status=<n>  replaces the answer of <path> (status 0: clears;
//                                                     only after `serve_test_replies`)
// Every path but the version check needs "Authorization: Bearer <ID token>" (401 otherwise); a
// malformed body is answered 400. A test can replace any path's answer and read the calls.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "https_double.hpp"

namespace qh::doubles {

class WebApiDouble {
 public:
  // `token_user` answers the user id of a valid ID token, or "" for an invalid one.
  WebApiDouble(HttpsDouble& server, std::function<std::string(const std::string& token)> token_user);

  // Serves POST /test/web-api-reply on `server`, for tests in other processes.
  void serve_test_replies(HttpsDouble& server);
  // Replaces the answer of `path` (without query) until cleared with nullopt.
  void set_reply(const std::string& path, std::optional<CannedReply> reply);
  void set_min_version(std::string version);
  std::vector<HttpCall> calls() const;

 private:
  CannedReply handle(const HttpCall& call,
                     const std::function<CannedReply(const HttpCall&, const std::string& user)>& body);

  std::function<std::string(const std::string&)> token_user_;
  mutable std::mutex mutex_;
  std::map<std::string, CannedReply> replies_;
  std::vector<HttpCall> calls_;
  std::string min_version_ = "0.1.0";
};

// The subject of an RS256 token (no signature check: the double only reads whom it is for).
std::string token_subject(const std::string& token);

}  // namespace qh::doubles
