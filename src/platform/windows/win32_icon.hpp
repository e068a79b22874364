#pragma once

// Icons for the notification area: an image file (PNG, BMP, ... through the Windows Imaging
// Component; .ico files through LoadImageW, which picks the entry of the size asked for) or RGBA
// pixels, made into a 32-bit icon with an alpha channel at the size the tray shows (a 256×256
// PNG is scaled down here rather than left to the tray host).

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <type_traits>

#include "core/result.hpp"

namespace qh::platform::windows {

struct IconDeleter {
  void operator()(HICON icon) const {
    if (icon != nullptr) ::DestroyIcon(icon);
  }
};
using IconHandle = std::unique_ptr<std::remove_pointer_t<HICON>, IconDeleter>;

// `size` is the icon's side in pixels.
Result<IconHandle> icon_from_file(const std::filesystem::path& path, int size);
// `rgba`: width × height pixels, four bytes each (straight alpha), rows top to bottom.
Result<IconHandle> icon_from_rgba(std::span<const std::uint8_t> rgba, int width, int height, int size);

}  // namespace qh::platform::windows
