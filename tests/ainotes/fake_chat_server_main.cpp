// The stand-in chat-completions server as a program, launched the way the manager launches the
// real one: the model path and the port as its two arguments, the shared secret in
// UZU_SHARED_SECRET.
//
// FAKE_CHAT_MODE: "exit-early" ends at once with exit code 4; "never-answer" never listens.
// FAKE_CHAT_RECORD names a file that receives the arguments (one per line), then "stdout:" and
// whether standard output is the null device, and "listening" once the port is bound.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "fake_chat_server.hpp"

int main(int argc, char** argv) {
  const char* mode_text = std::getenv("FAKE_CHAT_MODE");
  const std::string mode = mode_text ? mode_text : "";
  if (const char* record = std::getenv("FAKE_CHAT_RECORD")) {
    std::ofstream out(record);
    for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
    struct stat st_out {
    }, st_null{};
    const bool null_out = ::fstat(STDOUT_FILENO, &st_out) == 0 && ::stat("/dev/null", &st_null) == 0 &&
                          st_out.st_rdev == st_null.st_rdev && S_ISCHR(st_out.st_mode);
    out << "stdout:" << (null_out ? "null" : "other") << '\n';
  }
  if (argc != 3) return 2;
  if (mode == "exit-early") return 4;
  if (mode == "never-answer") {
    ::sleep(60);
    return 0;
  }
  const char* secret = std::getenv("UZU_SHARED_SECRET");
  qh::test::FakeChatServer server(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (server.port() == 0) return 3;
  if (const char* record = std::getenv("FAKE_CHAT_RECORD")) std::ofstream(record, std::ios::app) << "listening\n";
  if (secret) {
    std::string expected = secret;
    server.expect_token([expected] { return std::optional<std::string>(expected); });
  }
  server.answer_content("<think>plan the note</think>\n\nNote ready");
  server.wait();
  return 0;
}
