// The local stand-ins of the cloud keep what a first user made: the identity provider's signing key
// and sessions, and the cloud database's documents, in private files that a restart takes back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <memory>
#include <optional>

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "doubles/database_double.hpp"
#include "doubles/https_double.hpp"
#include "doubles/identity_double.hpp"
#include "doubles/test_pki.hpp"
#include "support/temp_dir.hpp"

namespace qh {
namespace {

// The mask drops the file type bits, so the result compares directly with a mode such as 0600. If
// stat fails, the test records it and the zeroed info gives 0, which matches no expected mode.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// One run of the stand-ins: a signer kept in the state folder, the identity provider and the
// database on one HTTPS double.
struct StandIns {
  // Members are built in the order they are declared below, whatever this list says: the server
  // and the signer must exist before the two doubles that use them. The database's token callback
  // holds `this`, so the object has to stay where it was built.
  explicit StandIns(const std::filesystem::path& state)
      : signer("test-key", state / "identity-signing-key.pem"),
        identity(server, signer, "qh-test-project", "https://issuer.test/"),
        database(
            server,
            [this](const std::string& token) {
              // A token that verifies names its user by the "sub" claim. One that does not becomes
              // the empty user id, for which the database answers 401.
              auto claims = signer.verify(token);
              return claims ? claims->value("sub", std::string()) : std::string();
            },
            state / "cloud-database.json") {
    // The account is added again in each run, so a restart test proves nothing about accounts
    // being kept; it shows that sessions, the key and documents are.
    identity.keep_sessions_in(state / "identity-sessions.json");
    identity.add_user("clinician@stand-in.test", "secret-password", "u1");
    // The client gets the certificate file of this object's own CA, the one the server was built
    // with, so it can accept the double's certificate.
    client = *http::Client::create({.ca_file = ca.ca_file()});
  }

  // An empty token sends no authorization header at all, which is how the sign-in and refresh
  // requests and the "no token" case go out. A failed transfer is recorded as a test failure and
  // gives a default response, so callers always have something to read.
  http::Response post(const std::string& path, const json& body, const std::string& token = {}) {
    http::Request request{.method = "POST", .url = server.origin() + path, .headers = {}, .body = body.dump()};
    request.headers.emplace_back("content-type", "application/json");
    if (!token.empty()) request.headers.emplace_back("authorization", "Bearer " + token);
    auto response = client->send(request);
    EXPECT_TRUE(response) << path;
    return response ? *response : http::Response{};
  }

  // Compares the status first, with the request and the answer in the failure text. Parsing does
  // not throw: a body that is not JSON comes back as a discarded value.
  json database_call(const std::string& operation, const json& body, const std::string& token, long status = 200) {
    auto response = post("/api/stand-in/database/" + operation, body, token);
    EXPECT_EQ(response.status, status) << operation << " " << body.dump() << ": " << response.body;
    return json::parse(response.body, nullptr, false);
  }

  // The order of these members matters both ways. The server takes the CA, and the doubles take
  // the server and the signer; on destruction the client goes first and the server and its CA
  // last.
  doubles::TestCa ca;
  doubles::HttpsDouble server{ca};
  doubles::TokenSigner signer;
  doubles::IdentityDouble identity;
  doubles::DatabaseDouble database;
  // Empty until the constructor's body fills it, when the CA file is there to be named.
  std::optional<http::Client> client;
};

TEST(StandIns, NotesTemplatesAndSignInOutliveARestart) {
  test::TempDir state("qh-stand-ins-");
  std::string token;
  std::string refresh;
  {
    // Lives only to the end of this block, so the first run is over before the second one opens
    // the same folder. Only the two token strings outlast it.
    StandIns first(state.path());
    auto session = json::parse(first
                                   .post("/v1/accounts:signInWithPassword",
                                         {{"email", "clinician@stand-in.test"}, {"password", "secret-password"}})
                                   .body);
    token = session.value("idToken", "");
    refresh = session.value("refreshToken", "");
    ASSERT_FALSE(token.empty());
    first.database_call(
        "commit",
        {{"writes",
          {{{"kind", "set"}, {"path", "users/u1/conversations/n1"}, {"data", {{"created", 1}, {"title", "Visit"}}}},
           {{"kind", "set"}, {"path", "users/u1"}, {"data", {{"settings", {{"dictationMode", "raw"}}}}}}}}},
        token);
  }
  // Same folder, new objects: whatever this run knows of the note, the key and the session it has
  // read from the files. Nobody signs in again.
  StandIns second(state.path());
  // The ID token of the first run still verifies, and its refresh token still works.
  auto doc = second.database_call("get", {{"path", "users/u1/conversations/n1"}}, token);
  EXPECT_EQ(doc["document"]["data"]["title"], "Visit");
  // This request carries no bearer token; the refresh token in its body is all that speaks for the
  // user.
  auto refreshed = second.post("/v1/token", json{{"grant_type", "refresh_token"}, {"refresh_token", refresh}});
  EXPECT_EQ(refreshed.status, 200) << refreshed.body;
  auto notes = second.database_call(
      "query",
      {{"query",
        {{"collection", "users/u1/conversations"}, {"orderBy", {{"field", "created"}, {"direction", "desc"}}}}}},
      token);
  // The same commit also wrote users/u1, which lies outside this collection and must not be
  // counted.
  ASSERT_EQ(notes["documents"].size(), 1u);
  // The shipped templates are there once, with the template a new user's settings name.
  auto templates = second.database_call("query", {{"query", {{"collection", "defaultPrompts"}}}}, token);
  std::vector<std::string> names;
  for (const auto& t : templates["documents"]) names.push_back(t["data"].value("name", ""));
  // Had the second start added the templates again under new paths, there would be twice as many
  // names as shipped.
  EXPECT_EQ(names.size(), doubles::DatabaseDouble::shipped_templates().size());
  EXPECT_NE(std::ranges::find(names, "SOAP Note (Standard)"), names.end());
  for (const auto* file : {"identity-signing-key.pem", "identity-sessions.json", "cloud-database.json"}) {
    EXPECT_EQ(mode_of(state / file), 0600u) << file;
  }
}

// The cases run in order against one database, and the checks at the end rely on what they left
// behind. Expected answers fall into groups: 401 without a valid token, 403 for a valid user
// outside their own documents, 400 for a malformed path and 404 for a missing document.
TEST(StandIns, TheDatabaseAnswersOnlyTheSignedInUserAndItsShippedTemplates) {
  test::TempDir state("qh-stand-ins-");
  StandIns stand_ins(state.path());
  const std::string mine = stand_ins.identity.id_token("u1");
  // Has the same key name as the real signer but no key file, so it signs with a key of its own.
  // Its token runs until the year 2100, which leaves the signature as the only reason to refuse
  // it.
  doubles::TokenSigner stranger("test-key");
  struct Case {
    const char* what;
    std::string operation;
    json body;
    std::string token;
    long status;
  };
  // Sent twice, first with the stranger's token and last with the user's own, so only the token
  // can make the difference between 401 and 200.
  const json write_note = {
      {"writes", {{{"kind", "set"}, {"path", "users/u1/conversations/n1"}, {"data", {{"a", 1}}}}}}};
  const std::vector<Case> cases = {
      {"no token", "get", {{"path", "users/u1"}}, "", 401},
      {"a token another key signed", "commit", write_note, stranger.mint({{"sub", "u1"}, {"exp", 4102444800}}), 401},
      {"an unsigned token",
       "get",
       {{"path", "users/u1"}},
       doubles::TokenSigner::unsigned_token({{"alg", "none"}}, {{"sub", "u1"}, {"exp", 4102444800}}),
       401},
      {"another user's note", "get", {{"path", "users/u2/conversations/n1"}}, mine, 403},
      {"another user's notes", "query", {{"query", {{"collection", "users/u2/conversations"}}}}, mine, 403},
      {"a shipped template written",
       "commit",
       {{"writes", {{{"kind", "set"}, {"path", "defaultPrompts/soap-note-standard"}, {"data", {{"name", "x"}}}}}}},
       mine,
       403},
      {"a path that climbs", "get", {{"path", "users/u1/../u2"}}, mine, 400},
      {"an update of a missing document",
       "commit",
       {{"writes",
         {{{"kind", "set"}, {"path", "users/u1/prompts/p1"}, {"data", {{"a", 1}}}},
          {{"kind", "update"}, {"path", "users/u1/missing/m1"}, {"fields", {{"a", 2}}}}}}},
       mine,
       404},
      {"own note written", "commit", write_note, mine, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stand_ins.database_call(c.operation, c.body, c.token, c.status);
  }
  // The refused commit changed nothing, not even its first write.
  EXPECT_FALSE(stand_ins.database.document("users/u1/prompts/p1"));
  // Written by the last case; the stranger's attempt at the same path had been refused.
  EXPECT_TRUE(stand_ins.database.document("users/u1/conversations/n1"));
}

TEST(StandIns, FieldUpdatesMergesAndGroupQueriesWorkAsThePagesExpect) {
  test::TempDir state("qh-stand-ins-");
  StandIns stand_ins(state.path());
  const std::string u1 = stand_ins.identity.id_token("u1");
  // No account u2 was added; the identity double still gives a token for that id, enough to act as
  // a second user.
  const std::string u2 = stand_ins.identity.id_token("u2");
  stand_ins.database_call(
      "commit",
      {{"writes",
        {{{"kind", "set"}, {"path", "users/u1"}, {"data", {{"settings", {{"a", 1}, {"b", 2}}}}}},
         {{"kind", "update"}, {"path", "users/u1"}, {"fields", {{"settings.b", 3}}}},
         {{"kind", "set"}, {"path", "users/u1"}, {"data", {{"settings", {{"c", 4}}}}}, {"merge", true}},
         {{"kind", "set"},
          {"path", "users/u1/prompts/shared"},
          {"data", {{"name", "Shared"}, {"group", "public"}, {"itemType", "template"}}}},
         {{"kind", "set"}, {"path", "users/u1/prompts/own"}, {"data", {{"name", "Own"}}}}}}},
      u1);
  // The writes of one commit apply in order, each seeing the one before. The set gives a=1, b=2;
  // the dotted field settings.b changes b to 3 and keeps a; the merge adds c=4. Without "merge"
  // the last set would have left c alone.
  EXPECT_EQ(stand_ins.database.document("users/u1")->at("settings"), (json{{"a", 1}, {"b", 3}, {"c", 4}}));
  // With "group" the query covers the prompts collections of all users, so u2 finds a document of
  // u1. Both conditions must hold: "own" has no group field and is left out, while "shared"
  // matches public and the template entry of the list.
  auto shared =
      stand_ins.database_call("query",
                              {{"query",
                                {{"collection", "prompts"},
                                 {"group", true},
                                 {"where",
                                  {{{"field", "group"}, {"op", "=="}, {"value", "public"}},
                                   {{"field", "itemType"}, {"op", "in"}, {"value", {"template", nullptr}}}}}}}},
                              u2);
  ASSERT_EQ(shared["documents"].size(), 1u);
  EXPECT_EQ(shared["documents"][0]["path"], "users/u1/prompts/shared");
}

TEST(StandIns, AKeptSigningKeySignsTheSameAfterARestart) {
  test::TempDir state("qh-stand-ins-");
  const auto file = state / "key.pem";
  doubles::TokenSigner first("test-key", file);
  const std::string token = first.mint({{"sub", "u1"}, {"exp", 4102444800}});
  doubles::TokenSigner second("test-key", file);
  ASSERT_TRUE(second.verify(token));
  EXPECT_EQ(second.verify(token)->value("sub", ""), "u1");
  // Signed with the right key, but it ran out one second into 1970, so only the expiry can refuse
  // it.
  EXPECT_FALSE(second.verify(first.mint({{"sub", "u1"}, {"exp", 1}}))) << "an expired token";
  // Without a file the signer makes its own key. The equal name "test-key" is not enough to verify
  // the token.
  EXPECT_FALSE(doubles::TokenSigner("test-key").verify(token)) << "another key";
  EXPECT_EQ(mode_of(file), 0600u);
}

// The stand-in program as a first run starts it: an account from a private file or a pipe, and no
// test-only endpoints unless asked for.
struct DoubleProgram {
  // Starts the program with pipes as its standard input and output, then waits for its first line.
  // Each side closes the ends it does not use: if the parent kept out[1], a program that quits
  // silently would never give end of file here, and if the child kept in[1], it would never see
  // its input end.
  explicit DoubleProgram(std::vector<std::string> args) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      // The pointers reach into the strings of `args`, which stay alive until execv replaces the
      // process.
      std::vector<char*> argv{const_cast<char*>(QH_SESSION_DOUBLE)};
      for (auto& a : args) argv.push_back(a.data());
      // execv needs the closing null. It returns only when it fails; the child then leaves with
      // 127, and _exit keeps it from running the exit handlers and flushing the buffers copied
      // from the test process.
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input = in[1];
    output = ::fdopen(out[0], "r");
    char line[4096];
    // At end of file without a line, `info` stays null; a line that is not JSON makes it
    // discarded. A line over 4095 characters would be read in part only.
    if (std::fgets(line, sizeof line, output)) info = json::parse(line, nullptr, false);
  }
  // Closes the double's input (its way to stop) and answers its exit status.
  int stop() {
    if (input >= 0) ::close(input);
    // Marks the program as stopped, so that the destructor does not close and wait a second time.
    input = -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Closed only after the program has ended, so its last output cannot hit a pipe without a
    // reader.
    if (output) std::fclose(output);
    output = nullptr;
    // Death by a signal is told apart from an exit in the shell's way: signal 9 gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ~DoubleProgram() {
    // Covers tests that an ASSERT ends early, so no program is left running or unwaited for.
    if (input >= 0) stop();
  }
  pid_t pid = -1;
  int input = -1;
  FILE* output = nullptr;
  json info;
};

TEST(StandInProgram, TakesAccountsOnlyFromAPrivateFileAndServesNoTestEndpointsUnlessAsked) {
  test::TempDir dir("qh-stand-ins-");
  const auto users = dir / "users";
  // The temporary stream closes at the end of this statement, so the whole line is in the file
  // before a program reads it.
  std::ofstream(users) << "clinician@stand-in.test:secret-password:u1\n";
  std::filesystem::permissions(users, std::filesystem::perms::owner_read | std::filesystem::perms::others_read);
  {
    DoubleProgram refused({"--users-file", users.string()});
    EXPECT_TRUE(refused.info.is_discarded() || refused.info.is_null()) << "started with a users file others can read";
    // Status 1 is the program's own refusal; 127 would mean that it never started.
    EXPECT_EQ(refused.stop(), 1);
  }
  std::filesystem::permissions(users, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace);
  // Both rounds use the same accounts file and differ only in the flag, so sign-in must work in
  // both and the /test/ addresses only in the second.
  for (const bool test_endpoints : {false, true}) {
    SCOPED_TRACE(test_endpoints ? "with test endpoints" : "a first run");
    std::vector<std::string> args{"--users-file", users.string()};
    if (test_endpoints) args.insert(args.end(), {"--test-endpoints", "on"});
    DoubleProgram program(args);
    ASSERT_TRUE(program.info.is_object());
    auto client = *http::Client::create({.ca_file = program.info.value("caFile", "")});
    const std::string origin = program.info.value("origin", "");
    auto signed_in =
        client.send({.method = "POST",
                     .url = origin + "/v1/accounts:signInWithPassword",
                     .headers = {{"content-type", "application/json"}},
                     .body = json{{"email", "clinician@stand-in.test"}, {"password", "secret-password"}}.dump()});
    ASSERT_TRUE(signed_in);
    EXPECT_EQ(signed_in->status, 200) << signed_in->body;
    auto token = client.send({.method = "GET", .url = origin + "/test/id-token?sub=u1", .headers = {}, .body = {}});
    ASSERT_TRUE(token);
    // Without the flag, any status but 200 will do.
    EXPECT_EQ(token->status == 200, test_endpoints) << token->status;
    auto reply = client.send(
        {.method = "POST", .url = origin + "/test/web-api-reply?path=/api/x&status=500", .headers = {}, .body = {}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status == 200, test_endpoints) << reply->status;
    EXPECT_EQ(program.stop(), 0);
  }
}

}  // namespace
}  // namespace qh
