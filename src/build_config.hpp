#pragma once

#include <string_view>

namespace qh::build {

inline constexpr std::string_view kVersion = "0.6.1";
inline constexpr std::string_view kBuildId = "0.6.1-hardened-runtime-2";
inline constexpr std::string_view kProductName = "Quillharbor";

}  // namespace qh::build
