/*
 * Reads and writes the clipboard as plain text, HTML and RTF. A write opens it with this object's
 * window as owner, empties it and hands over one memory block per format through set_bytes; a read
 * copies a single format out. OpenedClipboard closes the clipboard again on every way out of both.
 */
#include "platform/windows/win32_clipboard.hpp"

#include <windows.h>

#include <cstring>
#include <thread>

#include "platform/windows/wide.hpp"

namespace qh::platform::windows {

namespace {

UINT html_format() {
  // Windows gives the same number to every program that registers this name, so it is asked for
  // once and kept.
  static const UINT format = ::RegisterClipboardFormatW(L"HTML Format");
  return format;
}

UINT rtf_format() {
  static const UINT format = ::RegisterClipboardFormatW(L"Rich Text Format");
  return format;
}

// Another program may hold the clipboard for a moment; opening it is tried a few times.
bool open_clipboard(HWND owner) {
  // Gives up after ten tries 20 ms apart, so the calling thread may be held for about 200 ms.
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (::OpenClipboard(owner)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class OpenedClipboard {
 public:
  explicit OpenedClipboard(HWND owner) : open_(open_clipboard(owner)) {}
  ~OpenedClipboard() {
    if (open_) ::CloseClipboard();
  }
  // A copy would close the clipboard a second time.
  OpenedClipboard(const OpenedClipboard&) = delete;
  OpenedClipboard& operator=(const OpenedClipboard&) = delete;
  bool is_open() const { return open_; }

 private:
  bool open_;
};

// Moves `bytes` (NUL-terminated here) into movable global memory handed to the clipboard.
Status set_bytes(UINT format, const void* bytes, std::size_t size, std::size_t terminator) {
  // The clipboard requires movable memory. "Hi" in UTF-16 takes 4 bytes plus a 2-byte terminator.
  HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, size + terminator);
  if (memory == nullptr) return Err(error_text(::GetLastError()));
  void* target = ::GlobalLock(memory);
  if (target == nullptr) {
    ::GlobalFree(memory);
    return Err(error_text(::GetLastError()));
  }
  if (size > 0) std::memcpy(target, bytes, size);
  std::memset(static_cast<char*>(target) + size, 0, terminator);
  ::GlobalUnlock(memory);
  if (::SetClipboardData(format, memory) == nullptr) {
    // Ownership passes only on success, so a refused block is freed here. The code is read first,
    // since GlobalFree may change it.
    const DWORD code = ::GetLastError();
    ::GlobalFree(memory);
    return Err(error_text(code));
  }
  return {};  // the clipboard owns the memory now
}

}  // namespace

Win32Clipboard::Win32Clipboard() {
  // The predefined STATIC class spares registering one. If creation fails window_ stays null,
  // which write reports.
  window_ = ::CreateWindowExW(0, L"STATIC", L"Quillharbor clipboard", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              ::GetModuleHandleW(nullptr), nullptr);
}

Win32Clipboard::~Win32Clipboard() {
  if (window_ != nullptr) ::DestroyWindow(static_cast<HWND>(window_));
}

Status Win32Clipboard::write_text(std::string_view text) {
  ClipboardContent content;
  content.text = std::string(text);
  return write(content);
}

Status Win32Clipboard::write(const ClipboardContent& content) {
  // Without an owner window, SetClipboardData would fail after EmptyClipboard.
  if (window_ == nullptr) return Err("The clipboard window could not be created.");
  OpenedClipboard clipboard(static_cast<HWND>(window_));
  if (!clipboard.is_open()) return Err("The clipboard is in use by another application.");
  // Emptying also makes the window the clipboard's owner, so it must come before the first
  // set_bytes.
  if (!::EmptyClipboard()) return Err(error_text(::GetLastError()));
  const std::wstring text = widen(content.text);
  // Plain text is set even when empty; HTML and RTF follow only if the content has them.
  QH_TRY_STATUS(set_bytes(CF_UNICODETEXT, text.data(), text.size() * sizeof(wchar_t), sizeof(wchar_t)));
  if (content.html) {
    const std::string document = html_clipboard_document(*content.html);
    QH_TRY_STATUS(set_bytes(html_format(), document.data(), document.size(), 1));
  }
  if (content.rtf) QH_TRY_STATUS(set_bytes(rtf_format(), content.rtf->data(), content.rtf->size(), 1));
  return {};
}

Result<std::optional<std::string>> Win32Clipboard::read(ClipboardFormat format) {
  const UINT id = format == ClipboardFormat::Text   ? CF_UNICODETEXT
                  : format == ClipboardFormat::Html ? html_format()
                                                    : rtf_format();
  OpenedClipboard clipboard(static_cast<HWND>(window_));
  if (!clipboard.is_open()) return Err("The clipboard is in use by another application.");
  // A format that is not on the clipboard is an empty optional, not an error.
  if (!::IsClipboardFormatAvailable(id)) return std::optional<std::string>();
  // The handle stays the clipboard's: it is locked and copied from, but not freed.
  HANDLE data = ::GetClipboardData(id);
  if (data == nullptr) return std::optional<std::string>();
  const void* bytes = ::GlobalLock(data);
  if (bytes == nullptr) return Err(error_text(::GetLastError()));
  // The block can be larger than its text, so the text ends at the first NUL; the size bounds the
  // search if there is none.
  const std::size_t size = ::GlobalSize(data);
  std::string out;
  if (id == CF_UNICODETEXT) {
    const auto* chars = static_cast<const wchar_t*>(bytes);
    out = narrow(std::wstring_view(chars, wcsnlen(chars, size / sizeof(wchar_t))));
  } else {
    const auto* chars = static_cast<const char*>(bytes);
    out.assign(chars, strnlen(chars, size));
  }
  ::GlobalUnlock(data);
  return std::optional<std::string>(std::move(out));
}

std::string Win32Clipboard::html_payload(std::string_view fragment) const { return html_clipboard_document(fragment); }

}  // namespace qh::platform::windows
