#pragma once

// An identifier of this computer that stays the same across processes and restarts: the usage
// event's client id.

#include <string>

namespace os {

// The same text as JUCE 7's SystemStats::getUniqueDeviceID() on Linux gives, computed without
// starting any process (JUCE runs `cat` and `lscpu` for it and never reaps them): the decimal 64-bit
// hash of the board serial number (or, when that is empty, the BIOS date, release, vendor and
// version, each as the file holds it) followed by the CPU family, model, model name and vendor of
// the first processor, as lscpu shows them in the C locale. Computed once per process; thread-safe.
const std::string& uniqueDeviceId();

// The same from given texts: the contents of the DMI files (empty when unreadable) and of
// /proc/cpuinfo.
std::string deviceIdFrom(const std::string& boardSerial, const std::string& biosDate, const std::string& biosRelease,
                         const std::string& biosVendor, const std::string& biosVersion, const std::string& cpuInfo);

}  // namespace os
