// Test support: a small file system that fills up, for the faults of a full
// disk and a read-only directory.
//
// SmallFs mounts a tmpfs of `bytes` bytes on a fresh directory. The mount
// lives in a mount namespace of this process's own (unshare(CLONE_NEWNS),
// with every mount made private first), so nothing outside the test process
// and its children sees it, and it goes with the process whatever happens.
// That needs root (CAP_SYS_ADMIN); ok() is false otherwise and why_not()
// says why, for the test to skip with. The namespace must exist before the
// processes that are to see the mount start: create the SmallFs before the
// PrivateVm whose tasks write into it.
#pragma once

#include <cstddef>
#include <string>

#include "testing/private_vm.h"

namespace test_support {

class SmallFs {
 public:
  explicit SmallFs(std::size_t bytes = 256 * 1024);
  ~SmallFs();
  SmallFs(const SmallFs&) = delete;
  SmallFs& operator=(const SmallFs&) = delete;

  bool ok() const { return ok_; }
  const std::string& why_not() const { return why_not_; }
  const std::string& path() const { return mount_point_.path(); }
  std::string file(const std::string& name) const { return mount_point_.file(name); }

  // Fills the file system up with a file of its own, leaving `keep` bytes
  // free (rounded down to whole pages). Returns false when it could not.
  bool fill(std::size_t keep = 0);
  // Makes the file system read-only (remount).
  bool make_read_only();

 private:
  TempDir mount_point_{"smallfs"};
  bool ok_ = false;
  std::string why_not_;
};

}  // namespace test_support
