#include "core/thread.hpp"

#include <pthread.h>

#include <string>

namespace qh {

void set_current_thread_name(std::string_view name) {
  std::string n(name.substr(0, 15));
  pthread_setname_np(pthread_self(), n.c_str());
}

std::jthread spawn_named_thread(std::string_view name, std::function<void(std::stop_token)> body) {
  return std::jthread([n = std::string(name), body = std::move(body)](std::stop_token st) {
    set_current_thread_name(n);
    body(st);
  });
}

}  // namespace qh
