// Test assets made on this machine at test time: the generator scripts run with Debian's Python,
// speech with espeak-ng and sox.
#include <cstdlib>
#include <string>
#include <vector>

#include "recognition_assets.hpp"

namespace qh::test {
namespace {

// Makes one shell word of any text. A single quote closes the string, adds an escaped quote and
// opens it again: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

Result<void> run(const std::string& command) {
  // The tool's output is discarded, so the error holds just the command and the raw wait status;
  // on Linux exit code 1 shows as 256.
  const int rc = std::system((command + " >/dev/null 2>&1").c_str());
  if (rc != 0) return std::unexpected("command failed (" + std::to_string(rc) + "): " + command);
  return {};
}

}  // namespace

Result<void> run_tool_script(const std::string& script, const std::vector<std::string>& args) {
  std::string command = "/usr/bin/python3 " + quote(std::string(QH_SOURCE_DIR) + "/tests/recognition/tools/" + script);
  for (const auto& a : args) command.append(" ").append(quote(a));
  return run(command);
}

Result<void> speak_to_wav(const std::string& text, const std::filesystem::path& wav) {
  // espeak-ng writes to a file beside the target, and sox then converts that to the rate and
  // format read_wav_16k_mono accepts.
  const auto raw = wav.string() + ".espeak.wav";
  if (auto r = run("espeak-ng -w " + quote(raw) + " " + quote(text)); !r) return r;
  auto r = run("sox " + quote(raw) + " -r 16000 -c 1 -b 16 -e signed-integer " + quote(wav.string()));
  // Removed whether or not sox succeeded; its result is returned afterwards.
  std::filesystem::remove(raw);
  return r;
}

}  // namespace qh::test
