// Finding a terminal device again after it was unplugged. A USB device with a
// serial number is the same device wherever it comes back (another ttyACM
// number, another port of a hub): it is found by its USB vendor, product and
// serial number, read from sysfs. Any other device is found by the path it
// was opened by, which may be a symlink (as udev's by-id links are) that now
// leads to another node.
#pragma once

#include <optional>
#include <string>

namespace sorvanta_comm {

// The USB identity of a terminal device.
struct UsbIdentity {
  std::string vendor;   // idVendor, 4 hex digits
  std::string product;  // idProduct
  std::string serial;   // serial number, never empty
  bool operator==(const UsbIdentity&) const = default;
};

class DeviceLocator {
 public:
  // `sysfs` and `dev` are the roots of sysfs and of the device nodes
  // ("/sys", "/dev"); tests lay out trees of their own.
  explicit DeviceLocator(std::string sysfs = "/sys", std::string dev = "/dev");

  // The identity of the terminal device that `path` leads to (matched in
  // sysfs by its device number); none for a device without a USB serial
  // number or a path that leads to no device.
  std::optional<UsbIdentity> identify(const std::string& path) const;

  // Where to open the device again: the node of the terminal with
  // `identity`, if one is present; without an identity `path` itself, once
  // it leads to a device node. Nothing while the device is away.
  std::optional<std::string> locate(const std::string& path,
                                    const std::optional<UsbIdentity>& identity) const;

 private:
  std::optional<UsbIdentity> identity_of_tty(const std::string& name) const;

  std::string sysfs_;
  std::string dev_;
};

}  // namespace sorvanta_comm
