/*
 * Answers questions about the process and its threads straight from the system, keeping no state
 * between calls. The CPU count is derived from the affinity list and falls back to the hardware's
 * count when that list is empty. Both random sources loop until the whole buffer is filled or a
 * call fails.
 */
#include "core/os_process.hpp"

#include <openssl/rand.h>
#include <pthread.h>
#include <sched.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>

namespace qh::platform {

void set_current_thread_os_name(std::string_view name) {
  // Linux takes at most 15 bytes plus the terminating null and refuses a longer name outright, so
  // the name is cut first.
  std::string n(name.substr(0, 15));
  pthread_setname_np(pthread_self(), n.c_str());
}

unsigned affinity_cpu_count() {
  const auto cpus = affinity_cpus();
  if (!cpus.empty()) return static_cast<unsigned>(cpus.size());
  // hardware_concurrency may answer 0 when the count is unknown, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

std::vector<unsigned> affinity_cpus() {
  // The mask is sized for the machine's CPUs; a machine with more than CPU_SETSIZE has a larger one.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    std::vector<unsigned> out;
    if (rc == 0) {
      for (int cpu = 0; cpu < cpus; ++cpu) {
        if (CPU_ISSET_S(cpu, size, set)) out.push_back(static_cast<unsigned>(cpu));
      }
    }
    CPU_FREE(set);
    if (rc == 0) return out;
    // EINVAL means the mask is smaller than the kernel's, so the next round doubles it: 1024, 2048
    // and so on up to 65536.
    if (errno != EINVAL) break;
  }
  return {};
}

bool os_random_bytes(std::uint8_t* out, std::size_t length) {
  while (length > 0) {
    // RAND_bytes takes its length as an int, so a larger request goes in chunks of at most
    // INT_MAX.
    const int chunk = static_cast<int>(std::min<std::size_t>(length, INT_MAX));
    if (RAND_bytes(out, chunk) != 1) return false;
    out += chunk;
    length -= static_cast<std::size_t>(chunk);
  }
  return true;
}

int kernel_random_bytes(std::uint8_t* out, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::getrandom(out + done, length - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace qh::platform
