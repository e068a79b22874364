/*
 * Makes square icons of a requested size from image files or RGBA pixels. An .ico file goes
 * straight to LoadImageW; other input becomes a WIC bitmap source, which icon_from_source scales
 * and converts and icon_from_bgra turns into an HICON. The WIC routes enter COM before they create
 * the imaging factory, and the resulting icon is owned by its IconHandle.
 */
#include "platform/windows/win32_icon.hpp"

#include <wincodec.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/windows/com_ptr.hpp"
#include "platform/windows/wide.hpp"

namespace qh::platform::windows {

namespace {

std::string hr_text(const char* what, HRESULT hr) {
  return std::string(what) + ": " + error_text(static_cast<std::uint32_t>(hr));
}

// COM for the calling thread while an icon is made (the window thread has it already).
class ComScope {
 public:
  // On a thread already in this kind of apartment the call still succeeds and is balanced by the
  // destructor. On a multithreaded one it fails, nothing is undone later, and COM remains usable
  // in the mode the thread has.
  ComScope() : hr_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }

 private:
  HRESULT hr_;
};

// `bgra` must hold exactly size × size × 4 bytes, as the whole vector is copied into the bitmap;
// rows of 32-bit pixels need no padding.
Result<IconHandle> icon_from_bgra(const std::vector<std::uint8_t>& bgra, int size) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = size;
  info.bmiHeader.biHeight = -size;  // rows top to bottom
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC screen = ::GetDC(nullptr);
  // `bits` points into memory that belongs to the bitmap and goes away with it.
  HBITMAP color = ::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ::ReleaseDC(nullptr, screen);
  if (color == nullptr || bits == nullptr)
    return Err("Could not create the icon's bitmap: " + error_text(::GetLastError()));
  std::memcpy(bits, bgra.data(), bgra.size());
  // The alpha channel decides; the mask is only there because an icon must have one.
  std::vector<std::uint8_t> zeros(static_cast<std::size_t>((size + 15) / 16 * 2 * size), 0);
  // Rows of a one-bit bitmap are padded to 16-bit words, which sets the length of `zeros`: for
  // size 20 a row is two words or 4 bytes, 80 bytes in all.
  HBITMAP mask = ::CreateBitmap(size, size, 1, 1, zeros.data());
  ICONINFO parts{};
  parts.fIcon = TRUE;
  parts.hbmMask = mask;
  parts.hbmColor = color;
  HICON icon = mask != nullptr ? ::CreateIconIndirect(&parts) : nullptr;
  // Read before the bitmaps are deleted, which could change it. The icon has its own copies of
  // both, so they are deleted on success too.
  const DWORD error = ::GetLastError();
  ::DeleteObject(color);
  if (mask != nullptr) ::DeleteObject(mask);
  if (icon == nullptr) return Err("Could not create the icon: " + error_text(error));
  return IconHandle(icon);
}

// Scales `source` to size × size and reads it as 32-bit BGRA with straight alpha.
Result<IconHandle> icon_from_source(IWICImagingFactory* factory, IWICBitmapSource* source, int size) {
  ComPtr<IWICBitmapScaler> scaler;
  HRESULT hr = factory->CreateBitmapScaler(scaler.out());
  if (SUCCEEDED(hr)) {
    // Both sides become `size`, so an image that is not square is stretched to fill the square.
    hr = scaler->Initialize(source, static_cast<UINT>(size), static_cast<UINT>(size), WICBitmapInterpolationModeFant);
  }
  if (FAILED(hr)) return Err(hr_text("Could not scale the icon", hr));
  ComPtr<IWICFormatConverter> converter;
  hr = factory->CreateFormatConverter(converter.out());
  if (SUCCEEDED(hr)) {
    // Whatever pixel format the source has, the result is the byte order icon_from_bgra expects.
    hr = converter->Initialize(scaler.get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                               WICBitmapPaletteTypeCustom);
  }
  if (FAILED(hr)) return Err(hr_text("Could not convert the icon's pixels", hr));
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4);
  // The scaler and converter do their work when pixels are pulled here. The null rectangle means
  // the whole image; at size 32 a row is 128 bytes and the buffer 4096.
  hr = converter->CopyPixels(nullptr, static_cast<UINT>(size) * 4, static_cast<UINT>(bgra.size()), bgra.data());
  if (FAILED(hr)) return Err(hr_text("Could not read the icon's pixels", hr));
  return icon_from_bgra(bgra, size);
}

// COM must be entered on the calling thread, which both callers do with a ComScope just before.
Result<ComPtr<IWICImagingFactory>> imaging_factory() {
  ComPtr<IWICImagingFactory> factory;
  const HRESULT hr = ::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                        factory.out_void());
  if (FAILED(hr)) return Err(hr_text("The imaging component is not available", hr));
  return factory;
}

}  // namespace

Result<IconHandle> icon_from_file(const std::filesystem::path& path, int size) {
  if (size <= 0) return Err("an icon needs a size");
  auto extension = path.extension().wstring();
  // Lowered so that ".ICO" takes the same route as ".ico".
  std::transform(extension.begin(), extension.end(), extension.begin(), ::towlower);
  if (extension == L".ico") {
    // Loaded without LR_SHARED, so the icon is the caller's to destroy, as IconHandle does.
    auto* icon =
        static_cast<HICON>(::LoadImageW(nullptr, path.wstring().c_str(), IMAGE_ICON, size, size, LR_LOADFROMFILE));
    if (icon == nullptr) return Err("Could not load the icon " + path.string() + ": " + error_text(::GetLastError()));
    return IconHandle(icon);
  }
  // Declared ahead of the COM pointers so that it is destroyed last, after they have been
  // released.
  ComScope com;
  auto factory = QH_TRY(imaging_factory());
  ComPtr<IWICBitmapDecoder> decoder;
  HRESULT hr = factory->CreateDecoderFromFilename(path.wstring().c_str(), nullptr, GENERIC_READ,
                                                  WICDecodeMetadataCacheOnDemand, decoder.out());
  ComPtr<IWICBitmapFrameDecode> frame;
  // Only the first frame is used. A failed decoder skips this step, and its hr is reported below.
  if (SUCCEEDED(hr)) hr = decoder->GetFrame(0, frame.out());
  if (FAILED(hr)) return Err(hr_text(("Could not read the image " + path.string()).c_str(), hr));
  return icon_from_source(factory.get(), frame.get(), size);
}

Result<IconHandle> icon_from_rgba(std::span<const std::uint8_t> rgba, int width, int height, int size) {
  if (size <= 0 || width <= 0 || height <= 0) return Err("an icon needs a size");
  // The factors are widened before multiplying, so the product is not computed in int.
  if (rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
    return Err("the icon's pixels do not match its size");
  }
  std::vector<std::uint8_t> bgra(rgba.begin(), rgba.end());
  // Swaps red and blue and leaves green and alpha: 10, 20, 30, 255 becomes 30, 20, 10, 255. The
  // length check above makes the size a multiple of four, which keeps i + 2 in range.
  for (std::size_t i = 0; i < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
  ComScope com;
  auto factory = QH_TRY(imaging_factory());
  ComPtr<IWICBitmap> bitmap;
  const HRESULT hr = factory->CreateBitmapFromMemory(static_cast<UINT>(width), static_cast<UINT>(height),
                                                     GUID_WICPixelFormat32bppBGRA, static_cast<UINT>(width) * 4,
                                                     static_cast<UINT>(bgra.size()), bgra.data(), bitmap.out());
  if (FAILED(hr)) return Err(hr_text("Could not take the icon's pixels", hr));
  return icon_from_source(factory.get(), bitmap.get(), size);
}

}  // namespace qh::platform::windows
