/*
 * Turns a device node into a USB identity and, after a replug, an identity back into a node, using
 * the tty class directory of sysfs. Both directions share one walk from a tty's entry up to the
 * directory that holds the USB attributes. Nothing is cached: every call reads the tree again, so
 * an answer holds only for the moment it was made.
 */
#include "capture/device_locator.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

namespace sorvanta_comm {
namespace {

namespace fs = std::filesystem;

// The first line of a small sysfs attribute file, or nothing.
std::optional<std::string> attribute(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// How many directories above a tty's "device" the USB device may be: the
// interface (CDC-ACM), or a port below the interface (USB serial adapters).
constexpr int kLevelsUp = 3;

}  // namespace

DeviceLocator::DeviceLocator(std::string sysfs, std::string dev) : sysfs_(std::move(sysfs)), dev_(std::move(dev)) {}

std::optional<UsbIdentity> DeviceLocator::identity_of_tty(const std::string& name) const {
  std::error_code error;
  // The entry is reached through symlinks; resolving them first makes parent_path() climb the real
  // device tree instead of the class directory.
  fs::path dir = fs::canonical(fs::path(sysfs_) / "class" / "tty" / name / "device", error);
  if (error) return std::nullopt;
  for (int level = 0; level <= kLevelsUp && !dir.empty(); ++level, dir = dir.parent_path()) {
    auto vendor = attribute(dir / "idVendor");
    if (!vendor) continue;
    auto product = attribute(dir / "idProduct");
    auto serial = attribute(dir / "serial");
    // The nearest directory with an idVendor decides. Climbing past one without a serial number
    // could reach a hub and return the hub's identity.
    if (!product || !serial || serial->empty()) return std::nullopt;
    return UsbIdentity{*vendor, *product, *serial};
  }
  return std::nullopt;
}

std::optional<UsbIdentity> DeviceLocator::identify(const std::string& path) const {
  struct stat node {};
  if (::stat(path.c_str(), &node) != 0 || !S_ISCHR(node.st_mode)) return std::nullopt;
  const std::string number = std::to_string(major(node.st_rdev)) + ":" + std::to_string(minor(node.st_rdev));
  std::error_code error;
  for (fs::directory_iterator it(fs::path(sysfs_) / "class" / "tty", error), end; !error && it != end;
       it.increment(error)) {
    // A missing "dev" file gives nullopt, which equals no number such as "166:0", so that entry is
    // passed over.
    if (attribute(it->path() / "dev") == number) return identity_of_tty(it->path().filename().string());
  }
  return std::nullopt;
}

std::optional<std::string> DeviceLocator::locate(const std::string& path,
                                                 const std::optional<UsbIdentity>& identity) const {
  struct stat node {};
  if (!identity) {
    if (::stat(path.c_str(), &node) == 0 && S_ISCHR(node.st_mode)) return path;
    return std::nullopt;
  }
  std::error_code error;
  for (fs::directory_iterator it(fs::path(sysfs_) / "class" / "tty", error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (identity_of_tty(name) != identity) continue;
    const std::string candidate = (fs::path(dev_) / name).string();
    // sysfs can list a tty before its node exists; the search then ends with nothing and a later
    // call can succeed.
    if (::stat(candidate.c_str(), &node) == 0 && S_ISCHR(node.st_mode)) return candidate;
  }
  return std::nullopt;
}

}  // namespace sorvanta_comm
