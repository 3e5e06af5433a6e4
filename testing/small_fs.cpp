/*
 * Gives SmallFs its tmpfs. The constructor first puts the process into a mount namespace of its
 * own with private mounts, once per process, then mounts a tmpfs of the asked size on the TempDir.
 * fill() writes a filler file until only the kept pages are free, make_read_only() remounts the
 * file system, and the destructor detaches the mount.
 */
#include "testing/small_fs.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/files.h"

namespace test_support {
namespace {

// This process in a mount namespace of its own, with private mounts; once.
bool own_mount_namespace(std::string& why_not) {
  // The statics make the attempt happen once per process; every later SmallFs gets the first
  // outcome.
  static bool done = false;
  static std::string failure;
  if (!done) {
    done = true;
    // Making every mount private recursively stops the tmpfs mount from propagating back to the
    // parent namespace.
    if (::unshare(CLONE_NEWNS) != 0) {
      failure = std::string("cannot make a mount namespace (needs root): ") + std::strerror(errno);
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      failure = std::string("cannot make the mounts private: ") + std::strerror(errno);
    }
  }
  why_not = failure;
  return failure.empty();
}

}  // namespace

SmallFs::SmallFs(std::size_t bytes) {
  if (!own_mount_namespace(why_not_)) return;
  // mode=0777 lets tasks running as any user write into the mount.
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
  if (::mount("tmpfs", path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
    why_not_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    return;
  }
  ok_ = true;
}

SmallFs::~SmallFs() {
  // MNT_DETACH unmounts even while files on it are still open.
  if (ok_) ::umount2(path().c_str(), MNT_DETACH);
}

bool SmallFs::fill(std::size_t keep) {
  struct statvfs fs {};
  if (!ok_ || ::statvfs(path().c_str(), &fs) != 0) return false;
  const std::size_t page = fs.f_bsize;
  const std::size_t free_bytes = static_cast<std::size_t>(fs.f_bavail) * page;
  // Example: f_bsize 4096 and f_bavail 60 give 245760 free bytes. keep 10000 gives 2 pages, so
  // to_write is 237568.
  const std::size_t keep_pages = keep / page;
  if (free_bytes < keep_pages * page) return false;
  std::size_t to_write = free_bytes - keep_pages * page;
  const platform::FileHandle filler(
      platform::open_retrying(file(".filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  if (!filler.valid()) return false;
  const std::string block(page, 'f');
  int error = 0;
  while (to_write > 0 && error == 0) {
    std::string_view rest = std::string_view(block).substr(0, std::min(to_write, block.size()));
    const std::size_t asked = rest.size();
    error = platform::write_rest(filler.get(), rest);
    // The bytes written are taken as what write_rest removed from the front of `rest`.
    to_write -= asked - rest.size();
  }
  // With at least one kept page the result is true however the writes ended. Otherwise it needs
  // every byte written or a stop at ENOSPC.
  return keep_pages > 0 || to_write == 0 || error == ENOSPC;
}

bool SmallFs::make_read_only() {
  return ok_ && ::mount(nullptr, path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

}  // namespace test_support
