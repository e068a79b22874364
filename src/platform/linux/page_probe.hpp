#pragma once
// Whole-program desktop tests look at the desktop pages through a page probe, turned on only by
// the test: QUILLHARBOR_PAGE_PROBE names a private folder holding two pipes of the user's own,
// "requests" and "answers". Each request line is a JSON object
//   {"window": "main", "select": "<CSS selector>", "text": "<regular expression>", "click": false}
// and is answered by one line {"count": N} with the number of visible elements of that window's
// page that match the selector and whose text matches the expression, or with "click": true by
// {"count": N, "clicked": true|false} after a click on the first of them that is not disabled. A
// request's "id" (a number) comes back in its answer; a page that cannot answer gives {"error"}.
// Only counts and yes-or-no answers leave the program: no text of the pages (patient data) does.
#include <memory>

#include "platform/shell.hpp"

namespace qh::platform::linux_desktop {

class PageProbe;

// Answers the probe's requests on the main loop of `shell` (main thread); null, with a warning
// logged, when the folder's pipes are missing, not pipes or open to other users.
std::unique_ptr<PageProbe> open_page_probe(Shell& shell, const std::string& folder);

class PageProbe {
 public:
  virtual ~PageProbe() = default;
};

}  // namespace qh::platform::linux_desktop
