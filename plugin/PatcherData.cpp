/*
 * Parses each packed JSON text once, on first call, into a static kept for the process.
 */
#include "plugin/PatcherData.h"

#include "PackedData.h"

namespace {
nlohmann::json parsePacked(const char* data, int size)
{
    // Exceptions are off and comments are errors, so bad text yields a discarded value, which
    // becomes null.
    auto value = nlohmann::json::parse(data, data + size, nullptr, false, false);
    return value.is_discarded() ? nlohmann::json() : value;
}
}  // namespace

const nlohmann::json& patcherDescription()
{
    static const nlohmann::json value = parsePacked(PackedData::patcher_description_json, PackedData::patcher_description_jsonSize);
    return value;
}

const nlohmann::json& patcherPresets()
{
    static const nlohmann::json value = parsePacked(PackedData::patcher_presets_json, PackedData::patcher_presets_jsonSize);
    return value;
}
