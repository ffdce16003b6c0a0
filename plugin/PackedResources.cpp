#include "plugin/PackedResources.h"

#include "PackedData.h"
#include "plugin/Log.h"
#include "renderer/RendererServices.h"

#include <cstring>
#include <string>

const char* getNamedResource(const char* resourceName, int& dataSizeInBytes)
{
    dataSizeInBytes = 0;
    if (resourceName == nullptr || *resourceName == '\0')
        return nullptr;
    // JUCE's generated lookup matches the name's hash only; a name that merely shares the hash of
    // a packed file must not find it, so the name is compared first.
    for (int i = 0; i < PackedData::namedResourceListSize; ++i)
        if (std::strcmp(PackedData::namedResourceList[i], resourceName) == 0)
            return PackedData::getNamedResource(PackedData::namedResourceList[i], dataSizeInBytes);
    return nullptr;
}

namespace {
void writeRendererRow(const char* message, int level, const char* category)
{
    writeLogLine(message, level, category);
}
}  // namespace

void installRendererServices()
{
    RNBO::setRendererServices(&getNamedResource, &writeRendererRow);
}
