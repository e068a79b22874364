# The Windows cross build: the core library with the `windows` platform backend, and the test
# programs that run under wine64. Outside headers come from the dependency cache
# (scripts/bootstrap --windows): nlohmann/json, fmt and spdlog (both header-only here) and Boost
# headers from the same Debian packages as the Linux build; GoogleTest built from its sources;
# cmark-gfm and ICU's common library built from Debian's source packages (QhWindowsFormatting.cmake).
# Random bytes come from BCrypt, the credential store from Credential Manager, data protection
# from DPAPI.
set(QH_WIN_DEPS "${QH_DEPS_DIR}/windows")
# Every program and DLL of the build in one folder, as they are installed: the programs find the
# DLLs they link (whisper.cpp, ggml, ONNX Runtime) beside them, and the speech engine loads its CPU
# modules from there.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
if(NOT EXISTS "${QH_WIN_DEPS}/include/nlohmann/json.hpp" OR NOT EXISTS "${QH_WIN_DEPS}/src/googletest/CMakeLists.txt")
  message(FATAL_ERROR
    "The Windows build's headers are missing from the dependency cache (${QH_WIN_DEPS}).\n"
    "Run scripts/bootstrap --windows first (with the same QH_DEPS_DIR), then configure again.")
endif()
set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${QH_WIN_DEPS}/.qh-stamp")

# The core, settings and formatting modules, which the first Windows tests cover; the rest of the
# program follows below the library.
set(QH_WIN_CORE_SOURCES
  src/core/base64url.cpp src/core/clock.cpp src/core/decode.cpp src/core/json.cpp src/core/log.cpp
  src/core/runtime.cpp src/core/thread.cpp src/core/uuid.cpp
  src/platform/accessibility.cpp src/platform/app_handle.cpp src/platform/child_process.cpp src/platform/clipboard.cpp
  src/platform/file_key_value_store.cpp src/platform/global_shortcut.cpp src/platform/invocation.cpp
  src/platform/shell.cpp
  src/audio_toolkit/dictation_format.cpp src/audio_toolkit/dictation_macros.cpp src/audio_toolkit/text.cpp
  src/audio_toolkit/unicode.cpp src/markdown_arena.cpp src/markdown_clipboard.cpp src/settings.cpp
  src/settings_decode.cpp src/build_version.cpp)
file(GLOB QH_WIN_PLATFORM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/windows/*.cpp)
list(TRANSFORM QH_WIN_CORE_SOURCES PREPEND "${CMAKE_SOURCE_DIR}/")

include(${CMAKE_CURRENT_LIST_DIR}/QhWindowsFormatting.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/QhWindowsLibraries.cmake)

find_package(Threads REQUIRED)
add_library(qh_core STATIC ${QH_WIN_CORE_SOURCES} ${QH_WIN_PLATFORM_SOURCES})
target_include_directories(qh_core PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
target_include_directories(qh_core SYSTEM PUBLIC ${QH_WIN_DEPS}/include)
target_compile_definitions(qh_core PUBLIC SPDLOG_FMT_EXTERNAL FMT_HEADER_ONLY BOOST_ASIO_NO_DEPRECATED)
target_compile_options(qh_core PRIVATE ${QH_WARNINGS})
qh_use_pch(qh_core)  # for the heavy sources only: see the build speed below
target_link_libraries(qh_core PUBLIC qh_win_formatting Threads::Threads bcrypt advapi32 crypt32 gdi32 iphlpapi ole32 oleaut32 shcore shell32 user32 uuid windowscodecs ws2_32 mswsock)

# ---- The rest of the program --------------------------------------------------------------------
# Every source of src/ but the Linux and simulated backends (of these only the simulated shell's
# loop, which the headless shell runs on, and the stand-in shortcuts for a desktop whose hot keys
# cannot be had), by subsystem. The engines' modules (engines/, and the voice-activity detector,
# the medical vocabulary and the Parakeet decoders the engines stand on) belong to the engines'
# build. A module that needs one of the outside C libraries of the Windows prefix is listed in
# QH_WIN_NEEDS_LIBRARIES and compiled once the target qh_win_libraries exists; the check runs when
# the whole configuration has been read, so that it does not depend on the order of the includes.
set(QH_WIN_PROGRAM_SOURCES
  # core: the local stand-ins' addresses
  src/core/local_stand_in.cpp
  # platform: the application context, the headless shell and its page bridge, the composition of
  # the Windows facilities, the audio host, loopback sockets, the opener
  src/app_context.cpp src/platform/audio.cpp src/platform/backend.cpp src/platform/capabilities.cpp
  src/platform/headless_shell.cpp src/platform/loopback_tcp.cpp src/platform/opener.cpp src/platform/page_bridge.cpp
  src/platform/sim/sim_shell.cpp src/platform/sim/sim_global_shortcut.cpp
  # audio: recording, chunk files, devices, system audio and speech windows
  src/audio_toolkit/audio/chunk_store.cpp src/audio_toolkit/audio/devices.cpp src/audio_toolkit/audio/recorder.cpp
  src/audio_toolkit/audio/system_audio/capture_worker.cpp src/audio_toolkit/audio/system_audio/system_audio_windows.cpp
  src/audio_toolkit/audio/system_audio/wasapi_capture.cpp src/audio_toolkit/speech_windows.cpp
  src/managers/audio.cpp
  # dictation: shortcuts, actions, routes, streaming and chunked transcription, the ending
  src/actions.cpp src/shortcut.cpp src/dictation/ending.cpp src/dictation/local_route.cpp src/operation_context.cpp src/dictation/cloud_route.cpp
  src/dictation/cloud_finish.cpp src/managers/streaming.cpp src/managers/chunked_transcription.cpp
  src/managers/chunked_transcription_jobs.cpp src/managers/transcription.cpp src/managers/model.cpp
  # cloud dictation and the web application
  src/web_app.cpp src/managers/cloud_dictation.cpp src/managers/cloud_dictation_api.cpp
  src/managers/cloud_dictation_text.cpp src/managers/cloud_live.cpp src/managers/cloud_sockets.cpp
  # text insertion, the EMR bridge, the overlay, the tray and the companion
  src/clipboard.cpp src/insertion.cpp src/windows_uia.cpp src/emr_bridge.cpp src/overlay.cpp src/overlay_geometry.cpp
  src/companion.cpp src/tray.cpp
  # session, notes and local files
  src/managers/user_session.cpp src/managers/user_dir.cpp src/managers/last_scribe_cache.cpp src/cleanup.cpp
  src/rate_limiter.cpp
  # local AI sidecars
  src/managers/llm_sidecar.cpp src/managers/uzu_sidecar.cpp
  # the command bridge
  src/commands/audio.cpp src/commands/cloud_dictation.cpp src/commands/dispatcher.cpp src/commands/emr.cpp
  src/commands/facilities.cpp src/commands/formatting.cpp src/commands/llm_sidecar.cpp src/commands/local_scribes.cpp
  src/commands/mod.cpp src/commands/models.cpp src/commands/offline_password.cpp src/commands/overlay.cpp
  src/commands/paste.cpp src/commands/settings.cpp src/commands/shell.cpp src/commands/updater.cpp
  src/commands/user_session.cpp src/commands/uzu_sidecar.cpp
  # start-up and its wiring
  src/build_identity.cpp src/lib.cpp src/wiring/app_adapters.cpp src/wiring/chunk_recognizer.cpp
  src/wiring/dictation_setup.cpp src/wiring/event_loop.cpp src/wiring/managers.cpp src/dictation/operation_cancel.cpp
  src/wiring/overlay_adapters.cpp src/wiring/settings_adapters.cpp src/ports/settings_services.cpp
  src/ports/companion_windows.cpp src/wiring/wiring.cpp)
set(QH_WIN_NEEDS_LIBRARIES
  # libcurl: the HTTP client and the pages' requests
  src/core/http_client.cpp src/native_http.cpp
  # OpenSSL: encryption and keys, ID tokens, the page bridge and websockets over TLS, the sign-in
  src/crypto.cpp src/notes_key_store.cpp src/firebase_auth.cpp src/platform/headless_bridge.cpp
  src/platform/websocket.cpp src/commands/desktop_auth.cpp
  # SQLite, Argon2: the local notes and the offline password
  src/managers/local_scribes.cpp src/managers/offline_password.cpp
  # libsodium: the updater's signatures; libarchive: model archives; brotli: the embedded pages
  src/updater.cpp src/managers/model_archive.cpp src/embedded_assets.cpp
  # libsndfile, soxr, kissfft: the feedback cues, the resampler, the level meter
  src/audio_feedback.cpp src/audio_toolkit/audio/resampler.cpp src/audio_toolkit/audio/visualizer.cpp)
list(TRANSFORM QH_WIN_PROGRAM_SOURCES PREPEND "${CMAKE_SOURCE_DIR}/")
list(TRANSFORM QH_WIN_NEEDS_LIBRARIES PREPEND "${CMAKE_SOURCE_DIR}/")
target_sources(qh_core PRIVATE ${QH_WIN_PROGRAM_SOURCES})
# The build settings' generated headers and the pages' hosts (cmake/QhProductSettings.cmake).
target_include_directories(qh_core PUBLIC ${QH_GENERATED_DIR})
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/app_context.cpp PROPERTIES COMPILE_DEFINITIONS "${QH_SHELL_DEFS}")
function(qh_win_add_library_modules)
  if(TARGET qh_win_libraries)
    target_sources(qh_core PRIVATE ${QH_WIN_NEEDS_LIBRARIES})
    target_link_libraries(qh_core PUBLIC qh_win_libraries)
  endif()
endfunction()
cmake_language(DEFER CALL qh_win_add_library_modules)
# Build speed (cmake/QhBuildSpeed.cmake), once every source is in. The rest of the program's
# modules are the heavy ones (the asynchronous runtime, JSON, HTTP): they are compiled in unity
# units and against the precompiled outside headers. The others are compiled one at a time
# without them. The test programs link the core and the platform backend piecemeal from this
# static library, while the engines sit above it: a unit links as a whole, and one that held a
# module the tests use beside one that needs the engines would not link into them (the loopback
# sockets and the opener serve the platform backend's tests). And those modules are light:
# loading the precompiled header (some 240 MB) costs one of them more than it saves.
set(QH_WIN_HEAVY_SOURCES ${QH_WIN_PROGRAM_SOURCES} ${QH_WIN_NEEDS_LIBRARIES})
list(REMOVE_ITEM QH_WIN_HEAVY_SOURCES
  ${CMAKE_SOURCE_DIR}/src/platform/loopback_tcp.cpp ${CMAKE_SOURCE_DIR}/src/platform/opener.cpp)
function(qh_win_core_build_speed)
  qh_unity(qh_core ONLY ${QH_WIN_HEAVY_SOURCES})
  get_target_property(light qh_core SOURCES)
  list(REMOVE_ITEM light ${QH_WIN_HEAVY_SOURCES})
  set_source_files_properties(${light} TARGET_DIRECTORY qh_core PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endfunction()
cmake_language(DEFER CALL qh_win_core_build_speed)
# ---- end of the rest of the program -------------------------------------------------------------

include(${CMAKE_CURRENT_LIST_DIR}/QhWindowsEngines.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/QhWindowsProgram.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/QhWindowsCues.cmake)

include(${CMAKE_CURRENT_LIST_DIR}/QhWindowsTests.cmake)
