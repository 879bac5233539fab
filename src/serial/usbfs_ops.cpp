/*
 * Sends usbfs requests to the kernel through pread and ioctl, unless a replacement is installed;
 * usbfs_ops() reads one atomic pointer at each call to choose.
 */
#include "serial/usbfs_ops.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>

namespace serial {
namespace {

class SystemUsbfsOps final : public UsbfsOps {
 public:
  // pread leaves the caller's file position where it was.
  ssize_t read_descriptors(int fd, void* buffer, std::size_t size) override {
    return ::pread(fd, buffer, size, 0);
  }
  int request(int fd, unsigned long code, void* argument) override { return ::ioctl(fd, code, argument); }
};

SystemUsbfsOps system_ops;
std::atomic<UsbfsOps*> installed{nullptr};

}  // namespace

UsbfsOps& usbfs_ops() {
  UsbfsOps* ops = installed.load(std::memory_order_acquire);
  return ops ? *ops : system_ops;
}

UsbfsOps* set_usbfs_ops(UsbfsOps* ops) { return installed.exchange(ops, std::memory_order_acq_rel); }

}  // namespace serial
