#pragma once
// A stand-in for the cloud database, served by the HTTPS double to the pages (through the core's
// web requests) when the program runs against local stand-ins. Documents are JSON objects by
// slash-separated path, as the pages' database view has them (ui/src/cloud/database/types.ts):
//   POST /api/stand-in/database/get     {"path"}   -> {"document": {"path", "data"} or null}
//   POST /api/stand-in/database/query   {"query"}  -> {"documents": [{"path", "data"}...], "version"}
//   POST /api/stand-in/database/commit  {"writes": [{"kind": "set"|"update"|"delete", "path",
//                                        "data", "merge", "fields"}...]} -> {"version"}
//   POST /api/stand-in/database/version {}         -> {"version"} (changes with every commit)
// A query is {"collection", "group", "where": [{"field", "op": "=="|"in", "value"}], "orderBy":
// {"field", "direction"}, "limit"}. Every call needs "Authorization: Bearer <ID token>"; a user
// reads and writes only below "users/<own id>", reads the shipped templates ("defaultPrompts") and,
// through a collection-group query, templates marked public. A commit is all or nothing.
//
// With a file, the documents are kept there (a private file, written whole after every commit) and
// taken back at the next start. The shipped templates are added when the database has none.
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "https_double.hpp"

namespace qh::doubles {

class DatabaseDouble {
 public:
  // `token_user` answers the user id of a valid ID token, or "" for an invalid one.
  DatabaseDouble(HttpsDouble& server, std::function<std::string(const std::string& token)> token_user,
                 std::optional<std::filesystem::path> file = std::nullopt);

  // The data of the document at `path`, if any (for tests).
  std::optional<json> document(const std::string& path) const;

  // The templates a new database starts with.
  static json shipped_templates();

 private:
  CannedReply serve(const HttpCall& call,
                    const std::function<CannedReply(const std::string& uid, const json& body)>& body);
  CannedReply get(const std::string& uid, const json& body) const;
  CannedReply query(const std::string& uid, const json& body) const;
  CannedReply commit(const std::string& uid, const json& body);
  json version() const;
  void save() const;

  std::function<std::string(const std::string&)> token_user_;
  std::optional<std::filesystem::path> file_;
  mutable std::mutex mutex_;
  std::map<std::string, json> documents_;
  std::string epoch_;
  std::uint64_t commits_ = 0;
};

}  // namespace qh::doubles
