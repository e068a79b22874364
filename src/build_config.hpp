#pragma once

#include <string_view>

namespace qh::build {

inline constexpr std::string_view kVersion = "0.6.1";
inline constexpr std::string_view kBuildId = "0.6.1-hardened-runtime-2";
inline constexpr std::string_view kProductName = "Quillharbor";

// The version this program reports and updates from: kVersion, unless another was stamped into
// the program when it was linked (build_version.cpp; the Windows build's update tests link the
// same build once more as a newer version).
std::string_view version();

}  // namespace qh::build
