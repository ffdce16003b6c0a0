#include "platform/os/DeviceId.h"

#include <juce_core/juce_core.h>

#include <fstream>
#include <iterator>

namespace os {

namespace {

// The whole file as its bytes; empty when it cannot be read. Files of /sys and /proc report sizes
// that are not their lengths, so this reads to the end.
std::string fileContents(const char* path)
{
    std::ifstream stream(path, std::ios::binary);
    if (!stream)
        return {};
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

// Text read from a file as JUCE reads a child process's output (UTF-8, or UTF-16 with a mark).
juce::String asText(const std::string& bytes)
{
    return juce::String::createStringFromData(bytes.data(), static_cast<int>(bytes.size()));
}

// The value of the first "key : value" line of the first processor in /proc/cpuinfo, trimmed.
juce::String cpuInfoValue(const std::string& cpuInfo, const char* key)
{
    juce::StringArray lines;
    lines.addLines(asText(cpuInfo));
    for (const auto& line : lines) {
        if (line.trim().isEmpty())
            break;  // the end of the first processor
        const int colon = line.indexOfChar(':');
        if (colon > 0 && line.substring(0, colon).trim() == key)
            return line.substring(colon + 1).trim();
    }
    return {};
}

}  // namespace

std::string deviceIdFrom(const std::string& boardSerial, const std::string& biosDate, const std::string& biosRelease,
                         const std::string& biosVendor, const std::string& biosVersion, const std::string& cpuInfo)
{
    juce::String data = asText(boardSerial);
    if (data.isEmpty())
        data = asText(biosDate) + asText(biosRelease) + asText(biosVendor) + asText(biosVersion);

    // lscpu's "CPU family:", "Model:", "Model name:" and "Vendor ID:", in this order.
    data += cpuInfoValue(cpuInfo, "cpu family");
    data += cpuInfoValue(cpuInfo, "model");
    data += cpuInfoValue(cpuInfo, "model name");
    data += cpuInfoValue(cpuInfo, "vendor_id");

    return juce::String(static_cast<juce::uint64>(data.hashCode64())).toStdString();
}

const std::string& uniqueDeviceId()
{
    static const std::string id = deviceIdFrom(
        fileContents("/sys/class/dmi/id/board_serial"), fileContents("/sys/class/dmi/id/bios_date"),
        fileContents("/sys/class/dmi/id/bios_release"), fileContents("/sys/class/dmi/id/bios_vendor"),
        fileContents("/sys/class/dmi/id/bios_version"), fileContents("/proc/cpuinfo"));
    return id;
}

}  // namespace os
