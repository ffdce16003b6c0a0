#pragma once

// The patch description and the preset list that come with the patch, parsed once from the
// packed files. A text that does not parse gives a null value (the processor then offers no
// buses or presets) rather than failing the host's load.

#include <nlohmann/json.hpp>

const nlohmann::json& patcherDescription();
const nlohmann::json& patcherPresets();
