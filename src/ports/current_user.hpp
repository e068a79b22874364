#pragma once

// Who is signed in, as far as the local notes need to know: the signed-in user's id, or none
// while nobody is signed in or a sign-out is pending. The user session provides it; commands look
// it up by this type.

#include <optional>
#include <string>

#include "core/result.hpp"

namespace qh {

class CurrentUserProvider {
 public:
  virtual ~CurrentUserProvider() = default;
  virtual std::optional<std::string> get_current_user() const = 0;
};

// The signed-in user's id, or "No user logged in".
inline Result<std::string> signed_in_user(const CurrentUserProvider& session) {
  auto user = session.get_current_user();
  if (!user) return Err("No user logged in");
  return *user;
}

}  // namespace qh
