// A child for the process tests:
//   child_helper exit N            ends with exit code N
//   child_helper env NAME VALUE    ends with 0 when the variable NAME holds VALUE, else 3
//   child_helper sleep             waits until it is killed
//   child_helper parent FILE       starts `child_helper sleep` through the spawner, writes its id
//                                  to FILE and ends at once without cleaning up
//   child_helper own-process FILE  writes its executable's path and then its arguments as it reads
//                                  them (platform/own_process.hpp), one a line, in UTF-8, to FILE
//   child_helper hold DIR EVENT    holds the directory DIR (core/private_dir.hpp), then sets the
//                                  named event EVENT and waits until it is killed
//   child_helper overlay-dpi FILE  as a per-monitor DPI aware program: makes an overlay window
//                                  (172x36 at 40,30 logical), resizes it to 100x20 logical and
//                                  writes "<scale> <x> <y> <width> <height> <inner width> <inner
//                                  height>" (physical pixels after creation, then the inner size
//                                  after the resize) to FILE
//   child_helper browser-shell DIR ID  starts the desktop shell (identifier ID, data folder DIR) with
//                                  its main window, and waits until it is killed
#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "app_context.hpp"
#include "core/private_dir.hpp"
#include "core/utf8_path.hpp"
#include "platform/backend.hpp"
#include "platform/child_process.hpp"
#include "platform/own_process.hpp"
#include "platform/shell.hpp"
#include "platform/windows/message_loop_thread.hpp"
#include "platform/windows/wide.hpp"
#include "platform/windows/win32_overlay_window.hpp"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
  if (mode == "env" && argc > 3) {
    const char* value = std::getenv(argv[2]);
    return value != nullptr && std::string(value) == argv[3] ? 0 : 3;
  }
  if (mode == "sleep") {
    ::Sleep(INFINITE);
    return 0;
  }
  if (mode == "parent" && argc > 2) {
    auto child = qh::platform::make_process_spawner()->spawn({argv[0], {"sleep"}, {}, false});
    if (!child) return 4;
    std::ofstream(argv[2]) << (*child)->id();
    ::ExitProcess(0);
  }
  if (mode == "own-process" && argc > 2) {
    // The arguments in UTF-8: `argv` holds them in the ANSI code page.
    const auto args = qh::platform::main_arguments(argc, argv);
    std::ofstream out(qh::path_from_utf8(args[2]), std::ios::binary);
    out << qh::path_to_utf8(qh::platform::current_executable_path().value_or("?")) << '\n';
    for (const auto& arg : args) out << arg << '\n';
    return 0;
  }
  if (mode == "hold" && argc > 3) {
    const auto args = qh::platform::main_arguments(argc, argv);
    auto hold = qh::PathHold::take(qh::path_from_utf8(args[2]), qh::PathHold::Target::Directory);
    if (!hold || !*hold) return 4;
    const HANDLE held = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, qh::platform::windows::widen(args[3]).c_str());
    if (held == nullptr || !::SetEvent(held)) return 5;
    ::Sleep(INFINITE);
    return 0;
  }
  if (mode == "overlay-dpi" && argc > 2) {
    ::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    auto loop = qh::platform::windows::MessageLoopThread::start("helper-window");
    if (!loop) return 4;
    qh::platform::WindowConfig config;
    config.label = "overlay";
    config.width = 172;
    config.height = 36;
    config.x = 40;
    config.y = 30;
    config.transparent = true;
    config.always_on_top = true;
    config.skip_taskbar = true;
    config.focusable = false;
    config.visible = false;
    auto window = qh::platform::windows::Win32OverlayWindow::create(*loop, config, nullptr);
    if (!window) return 5;
    const auto scale = (*window)->scale_factor();
    const auto place = (*window)->outer_position();
    const auto outer = (*window)->outer_size();
    if (!scale || !place || !outer || !(*window)->set_size({100, 20})) return 6;
    const auto inner = (*window)->inner_size();
    if (!inner) return 6;
    std::ofstream(argv[2]) << *scale << ' ' << place->x << ' ' << place->y << ' ' << outer->width << ' '
                           << outer->height << ' ' << inner->width << ' ' << inner->height;
    return 0;
  }
  if (mode == "browser-shell" && argc > 3) {
    const auto args = qh::platform::main_arguments(argc, argv);
    qh::platform::ShellConfig config;
    config.identifier = args[3];
    config.data_dir = qh::path_from_utf8(args[2]);
    config.args = args;
    qh::app_context::AppContext context{};
    context.assets = &qh::embedded_assets::EmbeddedAssetTable::builtin();
    auto started = qh::platform::make_shell(qh::platform::Backend::Desktop, config, context);
    if (!started || !started->shell) return 4;
    qh::platform::WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    if (!started->shell->create_window(main)) return 5;
    ::Sleep(INFINITE);
    return 0;
  }
  return 2;
}
