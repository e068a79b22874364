/*
 * Plays a cloud document database over HTTPS routes, holding documents in memory and, when given a
 * file, keeping them there between runs. A request passes through one gate that turns its bearer
 * token into a user id and parses the body, then reaches a handler that checks the path and the
 * user's rights before it touches the documents. Handlers share the document map and the commit
 * counter under one mutex. A commit is prepared on a copy and saved before it is acknowledged, and
 * the returned version changes with each successful commit.
 */
#include "database_double.hpp"

#include <algorithm>
#include <iostream>
#include <vector>

#include "core/uuid.hpp"
#include "stand_in_state.hpp"

namespace qh::doubles {
namespace {

constexpr const char* kPrefix = "/api/stand-in/database/";

CannedReply refusal(int status, const std::string& message) { return json_reply(status, {{"error", message}}); }

// Empty parts are kept, so "a//b" gives "a", "" and "b", and an empty path gives one empty part.
// well_formed() relies on this to refuse doubled, leading and trailing slashes.
std::vector<std::string> segments(const std::string& path, char separator = '/') {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find(separator, start);
    out.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

bool well_formed(const std::string& path, bool document) {
  const auto parts = segments(path);
  if (std::ranges::any_of(parts, [](const std::string& p) { return p.empty() || p == "." || p == ".."; })) return false;
  // Collections and documents alternate along a path, so a document has an even number of parts:
  // "users/u1" is a document and "users/u1/notes" a collection.
  return (parts.size() % 2 == 0) == document;
}

// Below "users/<uid>": the user's own documents.
bool owned_by(const std::string& uid, const std::string& path) {
  const std::string home = "users/" + uid;
  // The slash after the home path matters: without it, user "u1" would also own "users/u10".
  return !uid.empty() && (path == home || path.starts_with(home + "/"));
}

// Needs the trailing slash, so the collection name alone does not match; query() compares that
// name separately.
bool shipped(const std::string& path) { return path.starts_with("defaultPrompts/"); }

std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// A path without a slash comes back whole, because npos + 1 wraps around to 0.
std::string last_segment(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Follows a dotted name such as "a.b" into nested objects. A missing step gives a null pointer,
// while a stored JSON null gives a valid pointer to it; ordering in query() depends on that
// difference. The result points into data.
const json* read_field(const json& data, const std::string& field) {
  const json* value = &data;
  for (const auto& key : segments(field, '.')) {
    if (!value->is_object() || !value->contains(key)) return nullptr;
    value = &(*value)[key];
  }
  return value;
}

void write_field(json& data, const std::string& field, const json& value) {
  json* target = &data;
  const auto keys = segments(field, '.');
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
    json& next = (*target)[keys[i]];
    // A value in the way that is not an object is replaced: writing "a.b" = 2 into {"a": 1} gives
    // {"a": {"b": 2}}.
    if (!next.is_object()) next = json::object();
    target = &next;
  }
  (*target)[keys.back()] = value;
}

// Objects are merged key by key, and other values, arrays and nulls included, replace what was
// there. Merging {"a": {"y": 2}} into {"a": {"x": 1}} keeps both x and y.
void merge_deep(json& into, const json& from) {
  for (const auto& [key, value] : from.items()) {
    if (value.is_object() && into.contains(key) && into[key].is_object()) {
      merge_deep(into[key], value);
    } else {
      into[key] = value;
    }
  }
}

bool matches(const json& data, const json& filter) {
  const json* found = read_field(data, filter.value("field", ""));
  // A missing field is compared as null, so a filter for null also matches documents that lack the
  // field.
  const json value = found ? *found : json(nullptr);
  const std::string op = filter.value("op", "");
  const json wanted = filter.value("value", json(nullptr));
  if (op == "==") return value == wanted;
  if (op == "in" && wanted.is_array()) return std::ranges::find(wanted, value) != wanted.end();
  // An operator other than "==" and "in" matches no document; the request is not refused.
  return false;
}

// Orders null before everything else and numbers by value, so 9 comes before 10. Other pairs,
// mixed types included, are compared as text, with values that are not strings in their JSON form.
int compare_values(const json& a, const json& b) {
  if (a == b) return 0;
  if (a.is_null()) return -1;
  if (b.is_null()) return 1;
  if (a.is_number() && b.is_number()) return a.get<double>() < b.get<double>() ? -1 : 1;
  const std::string x = a.is_string() ? a.get<std::string>() : a.dump();
  const std::string y = b.is_string() ? b.get<std::string>() : b.dump();
  return x < y ? -1 : x > y ? 1 : 0;
}

json shipped_template(const std::string& name, const std::string& description, const std::string& content,
                      int use_count) {
  return {{"name", name},
          {"description", description},
          {"content", content},
          {"group", "default"},
          {"itemType", "template"},
          {"useCount", use_count},
          {"created", "2026-01-05T09:00:00.000Z"},
          {"updated", "2026-01-05T09:00:00.000Z"}};
}

}  // namespace

// The keys are document ids; the constructor puts each one below "defaultPrompts/".
json DatabaseDouble::shipped_templates() {
  return {
      {"soap-note-standard",
       shipped_template("SOAP Note (Standard)", "Subjective, Objective, Assessment and Plan from the visit.",
                        "Write a SOAP note from the transcript of the visit.\n\n"
                        "## Subjective\nChief complaint, history of present illness, relevant history and "
                        "medications as the patient reported them.\n\n"
                        "## Objective\nVital signs, examination findings and results mentioned in the visit.\n\n"
                        "## Assessment\nThe clinician's assessment and differential, one problem per line.\n\n"
                        "## Plan\nTests, treatment, referrals, patient education and follow-up for each problem.\n\n"
                        "Use only what was said; leave a section with \"Not discussed\" when nothing was said for it.",
                        3)},
      {"progress-note",
       shipped_template("Progress Note", "A short follow-up note: interval history, findings and plan.",
                        "Write a concise progress note for a follow-up visit.\n\n"
                        "## Interval history\nWhat changed since the last visit.\n\n"
                        "## Findings\nExamination and results discussed today.\n\n"
                        "## Plan\nChanges to treatment and the next follow-up.\n\n"
                        "Use only what was said in the transcript.",
                        2)},
      {"history-and-physical",
       shipped_template("History and Physical", "A full admission or new-patient note.",
                        "Write a history and physical from the transcript.\n\n"
                        "## Chief complaint\n## History of present illness\n## Past medical history\n"
                        "## Medications and allergies\n## Social and family history\n## Review of systems\n"
                        "## Physical examination\n## Assessment and plan\n\n"
                        "Use only what was said; write \"Not discussed\" under a heading with nothing said for it.",
                        1)},
  };
}

// epoch_ is drawn anew for each object and is part of the version, so a version handed out before
// a restart does not match a later one even when the commit counts agree.
DatabaseDouble::DatabaseDouble(HttpsDouble& server, std::function<std::string(const std::string&)> token_user,
                               std::optional<std::filesystem::path> file)
    : token_user_(std::move(token_user)), file_(std::move(file)), epoch_(Uuid::new_v4().to_string()) {
  if (file_) {
    if (auto text = read_text_file(*file_)) {
      // With exceptions turned off, broken text gives a discarded value, which is not an object
      // and so ends in the error below.
      const json kept = json::parse(*text, nullptr, false);
      if (!kept.is_object() || !kept.value("documents", json()).is_object()) {
        // Stops here instead of starting empty, because the next save would overwrite the file's
        // contents.
        throw std::runtime_error("the stand-in cloud database " + file_->string() + " is unreadable");
      }
      for (const auto& [path, data] : kept["documents"].items()) {
        if (well_formed(path, true) && data.is_object()) documents_[path] = data;
      }
    }
  }
  // The templates are added only when no shipped document was loaded, so those already in the file
  // are kept as they are.
  if (std::ranges::none_of(documents_, [](const auto& d) { return shipped(d.first); })) {
    const json templates = shipped_templates();
    for (const auto& [id, data] : templates.items()) documents_["defaultPrompts/" + id] = data;
    if (file_) save();
  }
  // The routes capture this object, so it has to outlive any request the server still passes to
  // them.
  server.add_route("POST", std::string(kPrefix) + "get", [this](const HttpCall& call) {
    return serve(call, [this](auto& u, auto& b) { return get(u, b); });
  });
  server.add_route("POST", std::string(kPrefix) + "query", [this](const HttpCall& call) {
    return serve(call, [this](auto& u, auto& b) { return query(u, b); });
  });
  server.add_route("POST", std::string(kPrefix) + "commit", [this](const HttpCall& call) {
    return serve(call, [this](auto& u, auto& b) { return commit(u, b); });
  });
  // The version takes a sign-in and a JSON object like the other routes, although neither the user
  // nor the body is used.
  server.add_route("POST", std::string(kPrefix) + "version", [this](const HttpCall& call) {
    return serve(call, [this](auto&, auto&) {
      std::lock_guard lock(mutex_);
      return json_reply(200, {{"version", version()}});
    });
  });
}

// Returns a copy made under the lock, so later commits do not change what the caller holds.
std::optional<json> DatabaseDouble::document(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = documents_.find(path);
  if (it == documents_.end()) return std::nullopt;
  return it->second;
}

// The sign-in is checked before the body is parsed, so a request without a known user gets 401
// even when its body is broken. No lock is held here; each handler takes the mutex itself, and
// holding it across the call would deadlock.
CannedReply DatabaseDouble::serve(const HttpCall& call,
                                  const std::function<CannedReply(const std::string&, const json&)>& body) {
  const auto auth = call.headers.find("authorization");
  const std::string bearer = "Bearer ";
  const std::string uid = auth != call.headers.end() && auth->second.starts_with(bearer)
                              ? token_user_(auth->second.substr(bearer.size()))
                              : std::string();
  if (uid.empty()) return refusal(401, "Missing or insufficient permissions: sign in first.");
  const json parsed = json::parse(call.body, nullptr, false);
  if (!parsed.is_object()) return refusal(400, "The request is not a JSON object.");
  return body(uid, parsed);
}

CannedReply DatabaseDouble::get(const std::string& uid, const json& body) const {
  const std::string path = body.value("path", "");
  if (!well_formed(path, true)) return refusal(400, "Invalid document path: " + path);
  if (!owned_by(uid, path) && !shipped(path)) return refusal(403, "Missing or insufficient permissions.");
  std::lock_guard lock(mutex_);
  auto it = documents_.find(path);
  // A missing document is a normal answer with a null document, not a 404. Only an update of a
  // missing document is refused that way.
  if (it == documents_.end()) return json_reply(200, {{"document", nullptr}});
  return json_reply(200, {{"document", {{"path", path}, {"data", it->second}}}});
}

CannedReply DatabaseDouble::query(const std::string& uid, const json& body) const {
  const json spec = body.value("query", json::object());
  const std::string collection = spec.value("collection", "");
  const bool group = spec.value("group", false);
  // A group query names a bare collection, such as "notes", and searches it under every parent.
  // Otherwise the value is a full collection path with an odd number of parts.
  if (group ? collection.find('/') != std::string::npos || collection.empty() : !well_formed(collection, false)) {
    return refusal(400, "Invalid collection: " + collection);
  }
  if (!group && !owned_by(uid, collection) && collection != "defaultPrompts") {
    return refusal(403, "Missing or insufficient permissions.");
  }
  const json filters = spec.value("where", json::array());
  std::lock_guard lock(mutex_);
  // These pointers refer to the stored documents, so the lock must be held until the reply has
  // been built from them.
  std::vector<std::pair<std::string, const json*>> found;
  for (const auto& [path, data] : documents_) {
    const std::string parent = parent_of(path);
    // For "users/u1/notes/n1" the parent is "users/u1/notes": a group query compares its last
    // part, "notes", and a plain query the whole parent, so deeper documents are not included.
    if (group ? last_segment(parent) != collection : parent != collection) continue;
    // A group query sees the user's own documents and those shared with everybody.
    if (group && !owned_by(uid, path) && !shipped(path) && data.value("group", json()) != "public") continue;
    if (std::ranges::all_of(filters, [&](const json& f) { return matches(data, f); })) found.emplace_back(path, &data);
  }
  if (spec.contains("orderBy") && spec["orderBy"].is_object()) {
    const std::string field = spec["orderBy"].value("field", "");
    const bool descending = spec["orderBy"].value("direction", "asc") == "desc";
    // Documents without the ordering field are left out, as the service does.
    std::erase_if(found, [&](const auto& d) { return read_field(*d.second, field) == nullptr; });
    // Both fields exist because documents without one were removed just above. The stable sort
    // leaves documents with equal values in the order they were found, in either direction.
    std::ranges::stable_sort(found, [&](const auto& a, const auto& b) {
      const int order = compare_values(*read_field(*a.second, field), *read_field(*b.second, field));
      return descending ? order > 0 : order < 0;
    });
  }
  // Applied after sorting, so the limit keeps the first documents in the requested order. A
  // negative or fractional limit is ignored, and min() stops resize() from padding the list with
  // empty entries.
  if (spec.contains("limit") && spec["limit"].is_number_unsigned()) {
    found.resize(std::min<std::size_t>(found.size(), spec["limit"].get<std::size_t>()));
  }
  json documents = json::array();
  for (const auto& [path, data] : found) documents.push_back({{"path", path}, {"data", *data}});
  return json_reply(200, {{"documents", documents}, {"version", version()}});
}

CannedReply DatabaseDouble::commit(const std::string& uid, const json& body) {
  const json writes = body.value("writes", json::array());
  if (!writes.is_array()) return refusal(400, "writes must be a list.");
  std::lock_guard lock(mutex_);
  // Everything is checked before anything changes: a commit is all or nothing.
  auto next = documents_;
  // Writes apply in order to the copy, so a later one sees the earlier ones: a set followed by an
  // update of the same new document works. A refusal anywhere drops the copy and leaves the stored
  // documents as they were.
  for (const auto& write : writes) {
    const std::string kind = write.value("kind", "");
    const std::string path = write.value("path", "");
    if (!well_formed(path, true)) return refusal(400, "Invalid document path: " + path);
    // Only the user's own tree can be written. Shipped templates and other users' public documents
    // can be read but not changed.
    if (!owned_by(uid, path)) return refusal(403, "Missing or insufficient permissions.");
    if (kind == "delete") {
      // Deleting a document that does not exist is not an error.
      next.erase(path);
    } else if (kind == "set") {
      const json data = write.value("data", json());
      if (!data.is_object()) return refusal(400, "A document is a JSON object.");
      // A merge into a document that does not exist yet is stored as a plain set.
      if (write.value("merge", false) && next.contains(path)) {
        merge_deep(next[path], data);
      } else {
        next[path] = data;
      }
    } else if (kind == "update") {
      const json fields = write.value("fields", json());
      if (!fields.is_object()) return refusal(400, "Updated fields are a JSON object.");
      if (!next.contains(path)) return refusal(404, "No document to update: " + path);
      for (const auto& [field, value] : fields.items()) {
        if (field.empty()) return refusal(400, "An updated field has no name.");
        // Field names may be dotted, so an update can change one nested value and leave its
        // neighbours alone.
        write_field(next[path], field, value);
      }
    } else {
      return refusal(400, "Unknown write: " + kind);
    }
  }
  const auto before = std::move(documents_);
  // The new documents are put in place before saving because save() writes documents_. If the
  // write fails, the old ones come back and the version does not move.
  documents_ = std::move(next);
  try {
    save();
  } catch (const std::exception& error) {
    documents_ = before;
    std::cerr << "stand-in cloud database: " << error.what() << std::endl;
    return refusal(503, "The stand-in cloud database could not keep the change.");
  }
  // Counted only after the save succeeded. A commit with an empty list of writes gets this far too
  // and moves the version.
  ++commits_;
  return json_reply(200, {{"version", version()}});
}

// Caller holds the lock.
json DatabaseDouble::version() const { return epoch_ + "-" + std::to_string(commits_); }

// Caller holds the lock.
void DatabaseDouble::save() const {
  // Without a file the database lives in memory only, and a commit has no save that could fail.
  if (!file_) return;
  write_private_file(*file_, json{{"documents", documents_}}.dump());
}

}  // namespace qh::doubles
