#include "lib.hpp"

namespace qh {

int app_main(int, char**) { return 0; }

}  // namespace qh
