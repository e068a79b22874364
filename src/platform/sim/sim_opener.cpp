/*
 * Passes each address through check_web_url first, then records it and hands it to the installed
 * handler.
 */
#include "platform/sim/sim_opener.hpp"

namespace qh::platform::sim {

Status SimOpener::open_url(const std::string& url) {
  QH_TRY_STATUS(check_web_url(url));
  // The handler is copied and called after the lock is given back, so it may call opened() or
  // set_handler() itself.
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    handler = handler_;
  }
  return handler ? handler(url) : Status{};
}

void SimOpener::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<std::string> SimOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

}  // namespace qh::platform::sim
