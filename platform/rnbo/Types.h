#pragma once

// Scalar types, tags and descriptive records shared by the runtime and every patcher.

#include <cstddef>
#include <cstdint>

namespace RNBO {

using number = double;
using SampleValue = double;
using ParameterValue = double;
using MillisecondTime = double;

using Index = std::uint64_t;
using SampleIndex = std::uint64_t;
using ParameterIndex = std::uint64_t;  // unsigned: an index below an offset wraps and is simply not found
using DataRefIndex = std::int64_t;
using OutletIndex = Index;
using ClockId = std::int64_t;         // 32-bit clock ids, sign-extended

using Tag = std::uint32_t;
using MessageTag = Tag;
using ObjectTag = Tag;

using ConstCharPointer = const char*;
using ConstByteArray = const std::uint8_t*;

using SampleArray = SampleValue* const*;
using ConstSampleArray = const SampleValue* const*;

// The hash that names objects, messages and state keys: h = h * 65599 + c over the bytes.
constexpr Tag tagHash(const char* text) noexcept
{
    Tag h = 0;
    for (; *text != '\0'; ++text)
        h = h * 65599u + static_cast<unsigned char>(*text);
    return h;
}

// Sign-extends a 32-bit clock id the way the engine receives it.
constexpr ClockId clockId(std::uint32_t id) noexcept
{
    return static_cast<ClockId>(static_cast<std::int32_t>(id));
}

enum ParameterType : int { ParameterTypeNumber = 0, ParameterTypeBang = 1, ParameterTypeList = 2, ParameterTypeSignal = 3 };
enum ParameterIOType : int { IOTypeInput = 0, IOTypeOutput = 1, IOTypeUndefined = 2 };

struct ParameterInfo {
    int type = ParameterTypeNumber;
    int ioType = IOTypeUndefined;
    double min = 0.0;
    double max = 1.0;
    double initialValue = 0.0;
    double exponent = 1.0;
    int steps = 0;
    bool debug = false;
    bool persistent = true;   // stored in the patch state
    bool transmitted = true;  // reported to listeners when it changes
    bool settable = true;     // accepts values from outside the patch
    bool visible = true;      // shown to the host
    const char** enumValues = nullptr;
    const char* displayName = "";
    const char* unit = "";
    std::int64_t signalIndex = -1;
};

enum MessageKind : int { MessageKindNumber = 0, MessageKindList = 1, MessageKindUndefined = 2 };

struct MessageInfo {
    const char* name = "";
    int type = MessageKindUndefined;
};

inline const MessageInfo NullMessageInfo{};

// Host tempo and transport are not used by this patch; the types exist for the event interface.
using Tempo = double;
using BeatTime = double;
using TransportState = int;

}  // namespace RNBO
