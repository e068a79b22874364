// The Windows test programs run the program's commands without its pages: an empty table of
// embedded files stands in for the one the web UI's build generates (the page bridge then answers
// every page request with 404).
#include "embedded_assets.hpp"

namespace qh::embedded_assets::generated {

const std::vector<Entry>& entries() {
  static const std::vector<Entry> none;
  return none;
}

const std::vector<std::string_view>& script_hashes() {
  static const std::vector<std::string_view> none;
  return none;
}

const std::map<std::string_view, std::vector<std::string_view>>& page_hashes() {
  static const std::map<std::string_view, std::vector<std::string_view>> none;
  return none;
}

}  // namespace qh::embedded_assets::generated
