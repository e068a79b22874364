// An empty table of embedded pages for the tests that start the page bridge in the Windows build,
// which has no pages built into its core library: the bridge serves no page, and the tests look
// only at the addresses it gives out. When the core library comes with the program's pages, the
// linker takes these definitions and leaves the library's table out.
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
