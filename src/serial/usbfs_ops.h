// The usbfs requests of the USB backend, gathered behind one small interface
// so that a simulated device can stand in for the kernel where there is no
// USB (tests). Production code always uses the system calls.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace serial {

class UsbfsOps {
 public:
  virtual ~UsbfsOps() = default;
  // Positional read from offset 0 of the device node: the device descriptor
  // and the active configuration's descriptors. -1 with errno on failure.
  virtual ssize_t read_descriptors(int fd, void* buffer, std::size_t size) = 0;
  // One usbfs ioctl (USBDEVFS_*) with its kernel argument record; the
  // kernel's result, or -1 with errno on failure.
  virtual int request(int fd, unsigned long code, void* argument) = 0;
};

// The requests in force for the whole process: the system calls unless a
// test has installed a simulated device.
UsbfsOps& usbfs_ops();

// Installs `ops` (nullptr: the system calls again) and returns the previous
// one. Only for tests, while no port is in USB mode.
UsbfsOps* set_usbfs_ops(UsbfsOps* ops);

}  // namespace serial
