// The one way out of a wrong position (communicate/positions.h).
#include "communicate/positions.h"

#include <cstdio>
#include <cstdlib>

namespace communicate {

void position_fault(int position, int first, int last) {
  std::fprintf(stderr, "communicate: position %d outside %d..%d\n", position, first, last);
  std::abort();
}

}  // namespace communicate
