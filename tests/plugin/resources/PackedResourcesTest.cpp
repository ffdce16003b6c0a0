// The packed resources: every packed file by its resource name, the HRTF tables byte for byte as
// committed, names that must not be found (a shared hash included), and the renderer's access.

#include "plugin/PackedResources.h"
#include "renderer/RendererServices.h"

#include "PackedData.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The hash of JUCE's generated lookup: h = h × 31 + c over the bytes, taken as signed.
std::uint32_t nameHash(const char* name)
{
    // Each byte passes through signed char before widening, so bytes above 0x7F add as negative
    // values, wrapping modulo 2^32.
    std::uint32_t h = 0;
    for (; *name != '\0'; ++name)
        h = h * 31u + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(*name)));
    return h;
}

TEST(PackedResources, EveryPackedFileIsFoundByItsName)
{
    // Each listed name must resolve through getNamedResource to the same pointer and size as the
    // packed-data lookup, and the size must be nonzero.
    ASSERT_GT(PackedData::namedResourceListSize, 0);
    for (int i = 0; i < PackedData::namedResourceListSize; ++i) {
        const char* name = PackedData::namedResourceList[i];
        int size = -1;
        int packedSize = -1;
        const char* data = getNamedResource(name, size);
        EXPECT_EQ(data, PackedData::getNamedResource(name, packedSize)) << name;
        EXPECT_EQ(size, packedSize) << name;
        EXPECT_GT(size, 0) << name;
    }
}

TEST(PackedResources, TablesArePackedAsCommitted)
{
    const struct {
        const char* name;
        const char* file;
        int bytes;
    } tables[] = {
        {"hrtf_44100_bino", "hrtf_44100.bino", 279236},  {"hrtf_48000_bino", "hrtf_48000.bino", 280964},
        {"hrtf_88200_bino", "hrtf_88200.bino", 297668},  {"hrtf_96000_bino", "hrtf_96000.bino", 300980},
        {"hrtf_192000_bino", "hrtf_192000.bino", 341156},
    };
    for (const auto& t : tables) {
        SCOPED_TRACE(t.name);
        int size = 0;
        const char* data = getNamedResource(t.name, size);
        ASSERT_NE(data, nullptr);
        ASSERT_EQ(size, t.bytes);
        // Reads the file from the resource directory; the sizes are compared first, so memcmp
        // never reads past either buffer.
        std::ifstream in(std::string(SV_RESOURCE_DIR) + "/" + t.file, std::ios::binary);
        const std::vector<char> committed(std::istreambuf_iterator<char>(in), {});
        ASSERT_EQ(committed.size(), static_cast<std::size_t>(size));
        EXPECT_EQ(std::memcmp(data, committed.data(), committed.size()), 0);
    }
}

TEST(PackedResources, OtherNamesFindNothing)
{
    // Shares the hash of "hrtf_44100_bino": the last two characters trade 31 for 1.
    ASSERT_EQ(nameHash("hrtf_44100_bioP"), nameHash("hrtf_44100_bino"));
    int packedSize = 0;
    // The packed-data lookup does return a resource for the colliding name, so the null expected
    // from getNamedResource below shows that it checks more than the hash.
    ASSERT_NE(PackedData::getNamedResource("hrtf_44100_bioP", packedSize), nullptr) << "the hash alone would find it";

    // Each miss, including an empty name and a null pointer, must return null and overwrite the
    // earlier 123 in size with 0.
    for (const char* name : {"hrtf_44100.bino", "hrtf_22050_bino", "hrtf_44100_bioP", "hrtf_44100_bin", "", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(name == nullptr ? "null" : name);
        int size = 123;
        EXPECT_EQ(getNamedResource(name, size), nullptr);
        EXPECT_EQ(size, 0);
    }
}

TEST(PackedResources, RendererFindsThePackedTables)
{
    // Connects the renderer's lookup to the packed resources; the services are cleared again at
    // the end of the test.
    installRendererServices();
    int size = 0;
    int packedSize = 0;
    EXPECT_EQ(RNBO::findRendererResource("hrtf_96000_bino", size), getNamedResource("hrtf_96000_bino", packedSize));
    EXPECT_EQ(size, 300980);
    EXPECT_EQ(RNBO::findRendererResource("hrtf_22050_bino", size), nullptr);
    EXPECT_EQ(size, 0);
    RNBO::setRendererServices(nullptr, nullptr);
}

}  // namespace
