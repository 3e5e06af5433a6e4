// The standard descriptors of a process that starts.
//
// A process started with descriptor 0, 1 or 2 closed would hand that number
// to the first file it opens, and records meant for standard output would
// land in that file. plug_standard_descriptors() opens /dev/null on every
// one of them that is closed (read-only for 0, write-only for 1 and 2), so
// that none can be taken, and says which were closed; the caller decides
// what a closed one means and says so. Nothing here prints.
#pragma once

namespace platform {

// Which standard descriptors were closed.
struct ClosedDescriptors {
  bool input = false;   // descriptor 0
  bool output = false;  // descriptor 1
  bool error = false;   // descriptor 2
};

// Opens /dev/null on each closed descriptor of 0, 1 and 2. Returns which
// were closed. A descriptor that cannot be plugged is left closed (and
// reported closed all the same).
ClosedDescriptors plug_standard_descriptors();

}  // namespace platform
