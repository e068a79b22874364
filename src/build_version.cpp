// The program's version (build_config.hpp). A program of the same build linked with this file
// compiled once more with QH_STAMPED_VERSION reports that version instead: the linker takes the
// definition from that object and never this one from the library.
#include "build_config.hpp"

namespace qh::build {

std::string_view version() {
#ifdef QH_STAMPED_VERSION
  return QH_STAMPED_VERSION;
#else
  return kVersion;
#endif
}

}  // namespace qh::build
