#pragma once

// The patch state: a tree of named values (numbers, texts, sub-states, lists) that the patchers
// write in getPreset and read in setPreset, and its JSON text (compact, keys in byte order,
// doubles always with a fraction, empty sub-states as null).

#include "platform/rnbo/Types.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace RNBO {

class PatcherState {
public:
    using SubStateList = std::vector<std::unique_ptr<PatcherState>>;
    using NumberList = std::vector<double>;
    using Value = std::variant<double, float, Index, std::string, std::unique_ptr<PatcherState>, SubStateList, NumberList>;
    using Entries = std::map<std::string, Value, std::less<>>;

    PatcherState() = default;
    PatcherState(const PatcherState& other);
    PatcherState& operator=(const PatcherState& other);
    PatcherState(PatcherState&&) noexcept = default;
    PatcherState& operator=(PatcherState&&) noexcept = default;
    ~PatcherState();

    void setDouble(std::string_view key, double value);
    void setFloat(std::string_view key, float value);
    void setIndex(std::string_view key, Index value);
    void setString(std::string_view key, std::string_view value);
    void setNumberList(std::string_view key, NumberList values);

    // The sub-state under key, created (empty) on first access; any other value there is replaced.
    PatcherState& getSubState(std::string_view key);
    // The sub-state under key, or null; never creates anything (safe on the audio thread).
    const PatcherState* findSubState(std::string_view key) const;
    // Appends an empty sub-state to the list under key (created on first use).
    PatcherState& addSubStateToList(std::string_view key);

    // Reads a number (double, float or unsigned) into out; false when the key is missing or holds
    // anything else, and out is left as it was.
    bool getDouble(std::string_view key, double& out) const;
    bool getString(std::string_view key, std::string& out) const;

    bool isEmpty() const noexcept { return entries.empty(); }
    bool contains(std::string_view key) const { return entries.find(key) != entries.end(); }
    const Entries& getEntries() const noexcept { return entries; }

private:
    Entries entries;
};

using Preset = PatcherState;
using UniquePresetPtr = std::unique_ptr<PatcherState>;

nlohmann::json presetToJson(const PatcherState& state);
std::string presetToJsonText(const PatcherState& state);

// Numbers become doubles, strings texts, objects sub-states; an array becomes a number list when
// its first element is a number (only its numbers are kept) and a list of sub-states when its
// first element is an object; null, booleans, empty and other arrays are skipped.
// Nesting deeper than maxStateDepth is skipped as well.
UniquePresetPtr presetFromJson(const nlohmann::json& value);

// Parses the JSON text of a state. Malformed or too deeply nested text gives null and, when
// error is given, a description. The text "null" gives an empty state. Never throws.
UniquePresetPtr presetFromJsonText(std::string_view text, std::string* error = nullptr);

constexpr int maxStateDepth = 64;

// The deepest nesting of arrays and objects in a JSON text (strings skipped), counted without
// recursion: a cheap guard before handing untrusted text to a recursive parser.
int jsonNestingDepth(std::string_view text) noexcept;

}  // namespace RNBO
