#pragma once
// In-process opener: records every address and hands it to a handler a test installs (a fake
// browser, or a failure).

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/opener.hpp"

namespace qh::platform::sim {

class SimOpener final : public Opener {
 public:
  using Handler = std::function<Status(const std::string& url)>;

  Status open_url(const std::string& url) override;

  void set_handler(Handler handler);
  std::vector<std::string> opened() const;

 private:
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<std::string> opened_;
};

}  // namespace qh::platform::sim
