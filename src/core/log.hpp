#pragma once

// Levelled logging. Every line carries its module path as target
// ("quillharbor_app_lib::managers::audio") and its source location. The level filter comes from
// the environment variable QUILLHARBOR_LOG (error, warn, info, debug, trace, off; default info).

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace qh::log {

using Level = spdlog::level::level_enum;

inline constexpr std::string_view kTargetRoot = "quillharbor_app_lib";

// Reads QUILLHARBOR_LOG and installs the standard-error sink. Safe to call more than once.
void init_from_env();
void set_level(Level level);
Level level();
bool enabled(Level level);

// Full target for a module path: "managers::audio" -> "quillharbor_app_lib::managers::audio".
std::string target_for(std::string_view module);

void write(Level level, std::string_view module, const char* file, int line, std::string_view message);

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// Collects records for tests ("nothing secret appears in any log line").
struct CapturedRecord {
  Level level;
  std::string target;
  std::string message;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<CapturedRecord> records();
  bool contains(std::string_view text);
  void clear();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::vector<CapturedRecord> records_;
};

// Installs a capture sink for the lifetime of the guard (and lowers the level to trace).
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
  Level previous_;
};

}  // namespace qh::log

#define QH_LOG(lvl, module, ...)                                                                                \
  do {                                                                                                          \
    if (::qh::log::enabled(lvl)) ::qh::log::write(lvl, module, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
  } while (0)

#define QH_ERROR(module, ...) QH_LOG(::spdlog::level::err, module, __VA_ARGS__)
#define QH_WARN(module, ...) QH_LOG(::spdlog::level::warn, module, __VA_ARGS__)
#define QH_INFO(module, ...) QH_LOG(::spdlog::level::info, module, __VA_ARGS__)
#define QH_DEBUG(module, ...) QH_LOG(::spdlog::level::debug, module, __VA_ARGS__)
#define QH_TRACE(module, ...) QH_LOG(::spdlog::level::trace, module, __VA_ARGS__)
