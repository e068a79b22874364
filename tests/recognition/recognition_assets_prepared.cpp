// Test assets in the Windows build: under Wine the generators cannot run (they are the build
// machine's Python, espeak-ng and sox), so the build runs them there beforehand
// (tools/prepare_fixtures.py, into QH_RECOGNITION_FIXTURES) and each request copies the file or
// folder made for it. index.txt lists them: per line the relative path, then the request's fields
// (the generator script and its options after the output path, or "speak" and the text), all
// separated by tabs.
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "recognition_assets.hpp"

namespace qh::test {
namespace {

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const auto tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

Result<std::filesystem::path> prepared(const std::vector<std::string>& request) {
  const std::filesystem::path root(QH_RECOGNITION_FIXTURES);
  std::ifstream index(root / "index.txt", std::ios::binary);
  if (!index) return Err("no fixtures were prepared in " + root.string());
  std::string line;
  while (std::getline(index, line)) {
    const auto fields = split_tabs(line);
    if (fields.size() > 1 && std::equal(fields.begin() + 1, fields.end(), request.begin(), request.end())) {
      return root / fields.front();
    }
  }
  std::string named;
  for (const auto& field : request) named += (named.empty() ? "" : " ") + field;
  return Err("no fixture was prepared for \"" + named + "\": list it in tests/recognition/tools/prepare_fixtures.py");
}

Result<void> copy_prepared(const std::vector<std::string>& request, const std::filesystem::path& to) {
  const auto from = QH_TRY(prepared(request));
  std::error_code ec;
  std::filesystem::copy(
      from, to, std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return Err("cannot copy " + from.string() + " to " + to.string() + ": " + ec.message());
  return {};
}

}  // namespace

Result<void> run_tool_script(const std::string& script, const std::vector<std::string>& args) {
  if (args.empty()) return Err(script + " needs the path to write");
  std::vector<std::string> request{script};
  request.insert(request.end(), args.begin() + 1, args.end());
  // The path came as path::string(), UTF-8 on Windows; a path made from a plain string would take
  // its bytes in the narrow code page instead.
  const std::u8string utf8(args.front().begin(), args.front().end());
  return copy_prepared(request, std::filesystem::path(utf8));
}

Result<void> speak_to_wav(const std::string& text, const std::filesystem::path& wav) {
  return copy_prepared({"speak", text}, wav);
}

}  // namespace qh::test
