/*
 * Sends each log message to a process-wide list of sinks, on the calling thread. The threshold is
 * separate: `enabled` compares against it, while `write` asks only each sink's own level, so
 * filtering by threshold has to happen before `write`. A scoped capture temporarily adds a
 * recording sink and lowers the threshold to trace for the whole process.
 */
#include "core/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <shared_mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "core/shared_mutex.hpp"

namespace qh::log {
namespace {

struct State {
  // Guards sinks and stderr_installed; level is atomic, so `enabled` takes no lock.
  SharedMutex mutex;
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
  std::atomic<int> level{static_cast<int>(spdlog::level::info)};
  bool stderr_installed = false;
};

State& state() {
  static State s;
  return s;
}

Level parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "error" || lower == "err") return spdlog::level::err;
  if (lower == "warn" || lower == "warning") return spdlog::level::warn;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "off") return spdlog::level::off;
  return spdlog::level::info;
}

}  // namespace

void init_from_env() {
  auto& s = state();
  const char* env = std::getenv("QUILLHARBOR_LOG");
  set_level(env ? parse_level(env) : spdlog::level::info);
  std::unique_lock lock(s.mutex);
  // A repeated call rereads the level but must not add a second stderr sink, which would print
  // each message twice.
  if (!s.stderr_installed) {
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    sink->set_pattern("[%Y-%m-%dT%H:%M:%S.%e %^%l%$ %n %s:%#] %v");
    s.sinks.push_back(sink);
    s.stderr_installed = true;
  }
}

void set_level(Level level) { state().level.store(static_cast<int>(level)); }
Level level() { return static_cast<Level>(state().level.load()); }
// off is the highest level value, so without the second test a message at off would pass any
// threshold.
bool enabled(Level lvl) { return static_cast<int>(lvl) >= state().level.load() && lvl != spdlog::level::off; }

std::string target_for(std::string_view module) {
  std::string t(kTargetRoot);
  if (!module.empty()) {
    t += "::";
    t += module;
  }
  return t;
}

void write(Level lvl, std::string_view module, const char* file, int line, std::string_view message) {
  auto& s = state();
  std::string target = target_for(module);
  // Keeps what follows the last slash: "src/core/log.cpp" becomes "log.cpp".
  const char* base = file;
  for (const char* p = file; *p; ++p) {
    if (*p == '/') base = p + 1;
  }
  // msg only views target and message, so both must outlive the loop below.
  spdlog::details::log_msg msg(spdlog::source_loc{base, line, ""}, target, lvl, message);
  // Shared, so threads can write at once; a sink must not add or remove sinks while logging, as
  // that needs this lock exclusively.
  std::shared_lock lock(s.mutex);
  for (auto& sink : s.sinks) {
    if (sink->should_log(lvl)) sink->log(msg);
  }
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  std::unique_lock lock(state().mutex);
  state().sinks.push_back(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  std::unique_lock lock(state().mutex);
  auto& v = state().sinks;
  v.erase(std::remove(v.begin(), v.end(), sink), v.end());
}

// Runs with the sink's mutex_ already held by spdlog's base sink, so it must not lock again. The
// texts are copied because msg does not own them.
void CaptureSink::sink_it_(const spdlog::details::log_msg& msg) {
  records_.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                      std::string(msg.payload.data(), msg.payload.size())});
}

std::vector<CapturedRecord> CaptureSink::records() {
  std::lock_guard lock(mutex_);
  return records_;
}

bool CaptureSink::contains(std::string_view text) {
  std::lock_guard lock(mutex_);
  return std::any_of(records_.begin(), records_.end(),
                     [&](const CapturedRecord& r) { return r.message.find(text) != std::string::npos; });
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

ScopedCapture::ScopedCapture() : sink_(std::make_shared<CaptureSink>()), previous_(level()) {
  set_level(spdlog::level::trace);
  add_sink(sink_);
}

// Restores the level saved at construction, so overlapping captures must end in reverse order.
ScopedCapture::~ScopedCapture() {
  remove_sink(sink_);
  set_level(previous_);
}

}  // namespace qh::log
