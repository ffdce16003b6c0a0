/*
 * Checks os::uniqueDeviceId against the value the JUCE library gives for the same machine, and
 * checks os::deviceIdFrom directly with made-up DMI and CPU text. The first test reaps any
 * children after the library call, so the live-process checks in this and later tests stay
 * accurate.
 */
#include "platform/os/DeviceId.h"

#include "tests/support/Processes.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// The identifier of the text JUCE hashes.
std::string idOf(const char* data)
{
    // juce::String of a uint64 gives its decimal digits, so the expected identifiers are the
    // decimal form of JUCE's 64-bit hash of the given text.
    return juce::String(static_cast<juce::uint64>(juce::String(data).hashCode64())).toStdString();
}

void reapChildren()
{
    // Waits for any child until waitpid reports none left, retrying when a signal interrupts the
    // wait.
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
}

}  // namespace

TEST(DeviceId, IsJucesDeviceIdOfThisMachineWithoutStartingAProcess)
{
    // Starting with no children is a precondition: otherwise the check after the call could not
    // tell old processes from new ones.
    ASSERT_TRUE(test_support::childProcesses().empty());
    const std::string id = os::uniqueDeviceId();
    EXPECT_TRUE(test_support::childProcesses().empty()) << "no process started, none left behind";
    EXPECT_EQ(os::uniqueDeviceId(), id) << "the same on every call";

    const auto juceId = juce::SystemStats::getUniqueDeviceID().toStdString();
    // Reaping happens only after the library call, so any child it left does not remain as a
    // zombie.
    reapChildren();
    EXPECT_EQ(id, juceId);
}

TEST(DeviceId, HashesTheBoardSerialOrElseTheBiosThenTheFirstProcessor)
{
    const std::string cpuInfo = "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 167\n"
                                "model name\t: Intel(R) Xeon(R) Processor\nstepping\t: 1\n\n"
                                "processor\t: 1\nvendor_id\t: Other\ncpu family\t: 7\nmodel\t\t: 1\nmodel name\t: Second\n\n";
    struct Case {
        const char* name;
        // The order matches the first five parameters of deviceIdFrom.
        std::vector<std::string> dmi;  // board serial, BIOS date, release, vendor, version
        std::string cpuInfo;
        std::string expected;
    };
    // In the first case the serial is used with no BIOS fields, followed by "6167": cpu family 6
    // and model 167 of processor 0 only, then its model name and vendor. The BIOS fields are used
    // only when the serial is empty.
    const std::vector<Case> cases = {
        {"board serial", {"BS-123\n", "01/02/2020\n", "1.2\n", "Acme\n", "v1\n"}, cpuInfo, idOf("BS-123\n6167Intel(R) Xeon(R) ProcessorGenuineIntel")},
        {"bios without board serial", {"", "01/02/2020\n", "1.2\n", "Acme\n", "v1\n"}, cpuInfo, idOf("01/02/2020\n1.2\nAcme\nv1\n6167Intel(R) Xeon(R) ProcessorGenuineIntel")},
        {"no dmi", {"", "", "", "", ""}, cpuInfo, idOf("6167Intel(R) Xeon(R) ProcessorGenuineIntel")},
        {"no processor facts", {"BS-123\n", "", "", "", ""}, "", idOf("BS-123\n")},
        {"nothing at all", {"", "", "", "", ""}, "", idOf("")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(os::deviceIdFrom(c.dmi[0], c.dmi[1], c.dmi[2], c.dmi[3], c.dmi[4], c.cpuInfo), c.expected) << c.name;
}
