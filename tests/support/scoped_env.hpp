#pragma once
// Environment entries of the test process, set for the lifetime of an object and removed after.
// The system's calls differ: setenv/unsetenv, and on Windows _putenv_s (an empty value removes the
// entry), which changes the process's environment block as well as the C library's copy.

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace qh::test {

inline void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

inline void unset_env(const char* name) {
#ifdef _WIN32
  ::_putenv_s(name, "");
#else
  ::unsetenv(name);
#endif
}

class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::string>> entries) {
    for (const auto& [name, value] : entries) {
      names_.push_back(name);
      set_env(name, value);
    }
  }
  ~ScopedEnv() {
    for (const char* name : names_) unset_env(name);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<const char*> names_;
};

}  // namespace qh::test
