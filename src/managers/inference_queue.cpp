/*
 * Holds the queue's two fixed texts outside its header template: the worker's log line and the
 * engine lock error.
 */
#include "managers/inference_queue.hpp"

#include "core/log.hpp"

namespace qh::inference_queue {

namespace {
constexpr std::string_view kLogTarget = "managers::inference_queue";
}  // namespace

void log_job_panicked() { QH_ERROR(kLogTarget, "Inference worker job panicked; completion ownership released"); }

std::string engine_lock_failed() { return "Inference engine lock failed"; }

}  // namespace qh::inference_queue
