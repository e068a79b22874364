#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/message_loop_thread.hpp"
#include "platform/windows/wide.hpp"
#include "platform/windows/win32_tray.hpp"

namespace qh::platform::windows {
namespace {

// ---- a PNG file written here, independently of the imaging component that reads it

std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0) {
  crc = ~crc;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void chunk(std::vector<std::uint8_t>& png, const char* type, const std::vector<std::uint8_t>& data) {
  put32(png, static_cast<std::uint32_t>(data.size()));
  std::vector<std::uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  png.insert(png.end(), body.begin(), body.end());
  put32(png, crc32(body.data(), body.size()));
}

// An RGBA PNG whose pixels come from `pixel(x, y)`; the image data in stored (uncompressed)
// deflate blocks.
template <class F>
std::vector<std::uint8_t> make_png(int side, F pixel) {
  std::vector<std::uint8_t> raw;
  for (int y = 0; y < side; ++y) {
    raw.push_back(0);  // no filter
    for (int x = 0; x < side; ++x) {
      const auto rgba = pixel(x, y);
      raw.insert(raw.end(), rgba.begin(), rgba.end());
    }
  }
  std::vector<std::uint8_t> z{0x78, 0x01};
  for (std::size_t at = 0; at < raw.size();) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    z.push_back(at + n == raw.size() ? 1 : 0);
    z.push_back(static_cast<std::uint8_t>(n));
    z.push_back(static_cast<std::uint8_t>(n >> 8));
    z.push_back(static_cast<std::uint8_t>(~n));
    z.push_back(static_cast<std::uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(at), raw.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  }
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  put32(z, (b << 16) | a);
  std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint8_t> header;
  put32(header, static_cast<std::uint32_t>(side));
  put32(header, static_cast<std::uint32_t>(side));
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", {});
  return png;
}

// ---- what an icon shows

struct Pixels {
  int side = 0;
  std::vector<std::uint8_t> bgra;                       // rows top to bottom
  std::array<std::uint8_t, 4> at(int x, int y) const {  // as R, G, B, A
    const std::size_t i =
        (static_cast<std::size_t>(y) * static_cast<std::size_t>(side) + static_cast<std::size_t>(x)) * 4;
    return {bgra[i + 2], bgra[i + 1], bgra[i], bgra[i + 3]};
  }
};

Pixels read_icon(HICON icon) {
  Pixels out;
  ICONINFO info{};
  if (!::GetIconInfo(icon, &info)) return out;
  BITMAP bitmap{};
  ::GetObjectW(info.hbmColor, sizeof(bitmap), &bitmap);
  out.side = bitmap.bmWidth;
  EXPECT_EQ(bitmap.bmHeight, bitmap.bmWidth);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
  bi.bmiHeader.biWidth = out.side;
  bi.bmiHeader.biHeight = -out.side;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  out.bgra.resize(static_cast<std::size_t>(out.side) * static_cast<std::size_t>(out.side) * 4);
  HDC dc = ::GetDC(nullptr);
  ::GetDIBits(dc, info.hbmColor, 0, static_cast<UINT>(out.side), out.bgra.data(), &bi, DIB_RGB_COLORS);
  ::ReleaseDC(nullptr, dc);
  ::DeleteObject(info.hbmColor);
  ::DeleteObject(info.hbmMask);
  return out;
}

TEST(WindowsTray, TooltipKeepsAtMost127UnitsAndNoHalfSurrogate) {
  EXPECT_EQ(tray_tip_text("Quillharbor"), L"Quillharbor");
  EXPECT_EQ(tray_tip_text(std::string(200, 'x')), std::wstring(127, L'x'));
  EXPECT_EQ(tray_tip_text(std::string(127, 'x')), std::wstring(127, L'x'));
  // A microphone (two UTF-16 units) that would straddle the limit is left out whole.
  const std::wstring cut = tray_tip_text(std::string(126, 'x') + "\xF0\x9F\x8E\x99" + "tail");
  EXPECT_EQ(cut, std::wstring(126, L'x'));
  const std::wstring kept = tray_tip_text(std::string(125, 'x') + "\xF0\x9F\x8E\x99" + "tail");
  EXPECT_EQ(kept.size(), 127u);
  EXPECT_EQ(narrow(kept), std::string(125, 'x') + "\xF0\x9F\x8E\x99");
}

// ---- the tray under test

MenuItem item(std::string id, std::string text, bool enabled = true) {
  MenuItem i;
  i.id = std::move(id);
  i.text = std::move(text);
  i.enabled = enabled;
  return i;
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = MessageLoopThread::start("qh-test-tray");
    ASSERT_TRUE(started) << started.error();
    loop = *started;
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    resources = std::filesystem::path(temp) / ("qh-tray-test-" + std::to_string(::GetCurrentProcessId()));
    std::filesystem::create_directories(resources / "icons");
    // The built-in icon: orange (its red and blue apart, so that swapped channels show).
    builtin.resize(64 * 64 * 4);
    for (std::size_t i = 0; i < builtin.size(); i += 4) {
      builtin[i] = 240;
      builtin[i + 1] = 140;
      builtin[i + 2] = 20;
      builtin[i + 3] = 255;
    }
    TrayOptions options;
    options.resource_dir = resources;
    options.builtin_icon_rgba = builtin;
    options.builtin_icon_side = 64;
    options.on_menu_event = [this](std::string_view id) {
      std::lock_guard lock(mutex);
      chosen.emplace_back(id);
      if (chosen_promise) {
        chosen_promise->set_value(std::string(id));
        chosen_promise.reset();
      }
    };
    auto made = Win32Tray::create(loop, std::move(options));
    ASSERT_TRUE(made) << made.error();
    tray = std::move(*made);
    hwnd = loop->call([this] { return tray->window(); });
    ASSERT_NE(hwnd, nullptr);
  }

  void TearDown() override {
    tray.reset();
    std::error_code ec;
    std::filesystem::remove_all(resources, ec);
  }

  // Asks the tray host about our icon (NIM_MODIFY without changes answers whether it has it).
  bool host_has_icon() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = hwnd;
    data.uID = kTrayIconId;
    return ::Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
  }

  std::shared_ptr<MessageLoopThread> loop;
  std::filesystem::path resources;
  std::vector<std::uint8_t> builtin;
  std::unique_ptr<Win32Tray> tray;
  HWND hwnd = nullptr;
  std::mutex mutex;
  std::vector<std::string> chosen;
  std::optional<std::promise<std::string>> chosen_promise;
};

TEST_F(TrayTest, TheIconIsAddedOnFirstUseAndChanged) {
  EXPECT_FALSE(host_has_icon());  // nothing before the first use
  ASSERT_TRUE(tray->set_tooltip("Quillharbor"));
  EXPECT_TRUE(host_has_icon());
  ASSERT_TRUE(tray->set_tooltip(std::string(300, 'q')));  // cut to what the tray takes
  ASSERT_TRUE(tray->set_icon(""));
  EXPECT_TRUE(tray->set_title("00:42"));  // nothing to show it on: accepted
  EXPECT_TRUE(host_has_icon());
  // (The removal when the tray goes cannot be told apart here: Wine's tray host forgets the icons
  // of a destroyed window by itself.)
}

TEST_F(TrayTest, ANewTaskbarGetsTheIconAgain) {
  ASSERT_TRUE(tray->set_tooltip("Quillharbor"));
  // As if Explorer had restarted: its new notification area knows no icon.
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = hwnd;
  data.uID = kTrayIconId;
  ASSERT_TRUE(::Shell_NotifyIconW(NIM_DELETE, &data));
  ASSERT_FALSE(host_has_icon());
  ::SendMessageW(hwnd, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(host_has_icon());
}

TEST_F(TrayTest, AFullSizePngIsScaledToTheTraysIconSize) {
  // 256×256: opaque red on the left half, fully transparent blue on the right.
  const auto png = make_png(256, [](int x, int) {
    return x < 128 ? std::array<std::uint8_t, 4>{230, 20, 10, 255} : std::array<std::uint8_t, 4>{0, 0, 255, 0};
  });
  std::ofstream(resources / "icons" / "tray.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  auto set = tray->set_icon("icons/tray.png");
  ASSERT_TRUE(set) << set.error();
  EXPECT_TRUE(host_has_icon());
  const Pixels icon = loop->call([this] { return read_icon(tray->icon()); });
  const int side = ::GetSystemMetrics(SM_CXSMICON);
  ASSERT_EQ(icon.side, side);
  const auto left = icon.at(1, side / 2);
  EXPECT_GT(left[0], 200);
  EXPECT_LT(left[1], 60);
  EXPECT_LT(left[2], 60);
  EXPECT_EQ(left[3], 255);
  EXPECT_EQ(icon.at(side - 2, side / 2)[3], 0);
}

TEST_F(TrayTest, AnIcoFileLoadsAtTheTraysIconSize) {
  // One 256×256 entry holding a PNG (as icon editors write large entries): opaque blue.
  const auto png = make_png(256, [](int, int) { return std::array<std::uint8_t, 4>{10, 30, 240, 255}; });
  std::vector<std::uint8_t> ico{0, 0, 1, 0, 1, 0};                         // ICONDIR: an icon, one entry
  ico.insert(ico.end(), {0, 0, 0, 0, 1, 0, 32, 0});                        // 256×256, no palette, 1 plane, 32 bits
  for (std::uint32_t v : {static_cast<std::uint32_t>(png.size()), 22u}) {  // size, offset (little-endian)
    for (int shift = 0; shift < 32; shift += 8) ico.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  ico.insert(ico.end(), png.begin(), png.end());
  std::ofstream(resources / "icons" / "tray.ico", std::ios::binary)
      .write(reinterpret_cast<const char*>(ico.data()), static_cast<std::streamsize>(ico.size()));
  auto set = tray->set_icon("icons/tray.ico");
  ASSERT_TRUE(set) << set.error();
  const Pixels icon = loop->call([this] { return read_icon(tray->icon()); });
  ASSERT_EQ(icon.side, ::GetSystemMetrics(SM_CXSMICON));
  const auto middle = icon.at(icon.side / 2, icon.side / 2);
  EXPECT_LT(middle[0], 40);
  EXPECT_GT(middle[2], 200);
  EXPECT_EQ(middle[3], 255);
}

TEST_F(TrayTest, TheBuiltInIconAndUnknownNames) {
  ASSERT_TRUE(tray->set_icon(""));
  const Pixels icon = loop->call([this] { return read_icon(tray->icon()); });
  ASSERT_EQ(icon.side, ::GetSystemMetrics(SM_CXSMICON));
  const auto middle = icon.at(icon.side / 2, icon.side / 2);
  EXPECT_GT(middle[0], 220);
  EXPECT_GT(middle[1], 120);
  EXPECT_LT(middle[1], 160);
  EXPECT_LT(middle[2], 40);
  EXPECT_EQ(middle[3], 255);

  const auto missing = tray->set_icon("icons/none.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no such icon: icons/none.png");
  // The icon shown stays.
  EXPECT_EQ(loop->call([this] { return read_icon(tray->icon()).side; }), icon.side);
}

TEST_F(TrayTest, TheInstalledMenuIsTheOneBuiltFromTheShellsMenu) {
  Menu menu;
  MenuItem more = item("more", "More");
  more.children = {item("more.a", "Inside")};
  MenuItem separator;
  separator.separator = true;
  menu.items = {item("version", "Quillharbor v1", false), separator, more, item("quit", "Quit")};
  auto installed = tray->set_menu(menu);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(installed->empty());
  EXPECT_TRUE(host_has_icon());  // the menu comes with the icon
  const auto counts = loop->call([this] {
    HMENU m = tray->menu();
    return std::pair{::GetMenuItemCount(m), ::GetMenuItemCount(::GetSubMenu(m, 2))};
  });
  EXPECT_EQ(counts.first, 4);
  EXPECT_EQ(counts.second, 1);
}

// The whole way of a choice: the icon's click message opens the menu, the keyboard picks an item,
// and its id reaches the menu handler.
TEST_F(TrayTest, AnItemChosenInTheOpenedMenuReachesTheMenuHandler) {
  Menu menu;
  MenuItem separator;
  separator.separator = true;
  menu.items = {item("companion.show", "Show Overlay"), separator, item("settings", "Settings..."),
                item("quit", "Quit")};
  ASSERT_TRUE(tray->set_menu(menu));
  std::future<std::string> choice;
  {
    std::lock_guard lock(mutex);
    chosen_promise.emplace();
    choice = chosen_promise->get_future();
  }
  // A right click on the icon, as the tray host reports it (NOTIFYICON_VERSION_4).
  ::PostMessageW(hwnd, Win32Tray::callback_message(), MAKEWPARAM(200, 200), MAKELPARAM(WM_CONTEXTMENU, kTrayIconId));
  // The menu's window appears when the loop has opened it.
  HWND popup = nullptr;
  while ((popup = ::FindWindowW(L"#32768", nullptr)) == nullptr || !::IsWindowVisible(popup)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(reinterpret_cast<HMENU>(::SendMessageW(popup, MN_GETHMENU, 0, 0)),
            loop->call([this] { return tray->menu(); }));
  // Down to the first item, over the separator to the second, and take it.
  for (WPARAM key : {VK_DOWN, VK_DOWN, VK_RETURN}) ::PostMessageW(popup, WM_KEYDOWN, key, 0);
  EXPECT_EQ(choice.get(), "settings");
  std::lock_guard lock(mutex);
  EXPECT_EQ(chosen, std::vector<std::string>{"settings"});
}

// A menu replaced while it is open (the recording timer rebuilds it every second) stays what the
// user sees until it closes, and the item chosen in it is reported by its own id.
TEST_F(TrayTest, AMenuReplacedWhileOpenReportsTheItemChosenInIt) {
  Menu shown;
  shown.items = {item("done", "Done Recording"), item("cancel", "Cancel Recording")};
  ASSERT_TRUE(tray->set_menu(shown));
  std::future<std::string> choice;
  {
    std::lock_guard lock(mutex);
    chosen_promise.emplace();
    choice = chosen_promise->get_future();
  }
  ::PostMessageW(hwnd, Win32Tray::callback_message(), MAKEWPARAM(200, 200), MAKELPARAM(NIN_SELECT, kTrayIconId));
  HWND popup = nullptr;
  while ((popup = ::FindWindowW(L"#32768", nullptr)) == nullptr || !::IsWindowVisible(popup)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The window thread is inside the menu's modal loop; the new menu is installed all the same.
  Menu next;
  next.items = {item("timer", "Recording: 00:01", false), item("quit", "Quit")};
  auto installed = tray->set_menu(next);
  ASSERT_TRUE(installed) << installed.error();
  ::PostMessageW(popup, WM_KEYDOWN, VK_DOWN, 0);
  ::PostMessageW(popup, WM_KEYDOWN, VK_RETURN, 0);
  EXPECT_EQ(choice.get(), "done");
  EXPECT_EQ(loop->call([this] { return ::GetMenuItemCount(tray->menu()); }), 2);
}

TEST_F(TrayTest, DroppingTheTrayWhileItsMenuIsOpenClosesTheMenu) {
  Menu menu;
  menu.items = {item("companion.show", "Show Overlay"), item("quit", "Quit")};
  ASSERT_TRUE(tray->set_menu(menu));
  ::PostMessageW(hwnd, Win32Tray::callback_message(), MAKEWPARAM(200, 200), MAKELPARAM(WM_CONTEXTMENU, kTrayIconId));
  HWND popup = nullptr;
  while ((popup = ::FindWindowW(L"#32768", nullptr)) == nullptr || !::IsWindowVisible(popup)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  tray.reset();
  EXPECT_FALSE(::IsWindow(hwnd));
  // The next closure of the window thread runs once the menu's own loop has ended.
  loop->call([] { return 0; });
  EXPECT_FALSE(::IsWindow(popup) && ::IsWindowVisible(popup));
  std::lock_guard lock(mutex);
  EXPECT_TRUE(chosen.empty());
}

}  // namespace
}  // namespace qh::platform::windows
