/*
 * Implements the state tree and its JSON form. Values sit in a map with heterogeneous lookup, so
 * lookups take a string_view and a std::string key is built only on insertion. Sub-states are
 * owned through unique_ptr, so copying a state walks the tree and clones each node. Writing runs
 * presetToJson and then dump. Reading runs the jsonNestingDepth guard, then a non-throwing parse,
 * then readObject and readValue, which rebuild the tree through the public setters and stop
 * descending at maxStateDepth.
 */
#include "platform/rnbo/PatcherState.h"

#include <nlohmann/json.hpp>

namespace RNBO {

namespace {

// Deep copy of one value. A variant holding a unique_ptr cannot be copied as a whole, so
// sub-states and sub-state lists are cloned node by node through the PatcherState copy
// constructor, which recurses back here. Every other alternative is copied as is.
PatcherState::Value cloneValue(const PatcherState::Value& value)
{
    return std::visit(
        [](const auto& v) -> PatcherState::Value {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::unique_ptr<PatcherState>>) {
                return std::make_unique<PatcherState>(*v);
            } else if constexpr (std::is_same_v<T, PatcherState::SubStateList>) {
                PatcherState::SubStateList copy;
                copy.reserve(v.size());
                for (const auto& item : v)
                    copy.push_back(std::make_unique<PatcherState>(*item));
                return copy;
            } else {
                return v;
            }
        },
        value);
}

template <typename T>
void setValue(PatcherState::Entries& entries, std::string_view key, T&& value)
{
    // The find runs on the string_view, so a std::string for the key is built only when the key is
    // new. Overwriting may change the held alternative; for example, a double can be replaced by a
    // text.
    auto it = entries.find(key);
    if (it == entries.end())
        entries.emplace(std::string(key), std::forward<T>(value));
    else
        it->second = std::forward<T>(value);
}

}  // namespace

PatcherState::PatcherState(const PatcherState& other)
{
    for (const auto& [key, value] : other.entries)
        entries.emplace(key, cloneValue(value));
}

PatcherState& PatcherState::operator=(const PatcherState& other)
{
    if (this != &other) {
        // Copy and move: the deep copy is built first, so if cloning throws, this state is left as
        // it was.
        PatcherState copy(other);
        *this = std::move(copy);
    }
    return *this;
}

PatcherState::~PatcherState() = default;

void PatcherState::setDouble(std::string_view key, double value) { setValue(entries, key, value); }
void PatcherState::setFloat(std::string_view key, float value) { setValue(entries, key, value); }
void PatcherState::setIndex(std::string_view key, Index value) { setValue(entries, key, value); }
void PatcherState::setString(std::string_view key, std::string_view value) { setValue(entries, key, std::string(value)); }
void PatcherState::setNumberList(std::string_view key, NumberList values) { setValue(entries, key, std::move(values)); }

PatcherState& PatcherState::getSubState(std::string_view key)
{
    auto it = entries.find(key);
    if (it != entries.end()) {
        // The returned reference stays valid until this entry is overwritten or erased, because
        // map nodes do not move and the sub-state is owned through its unique_ptr.
        if (auto* sub = std::get_if<std::unique_ptr<PatcherState>>(&it->second))
            return **sub;
        it->second = std::make_unique<PatcherState>();
        return *std::get<std::unique_ptr<PatcherState>>(it->second);
    }
    auto inserted = entries.emplace(std::string(key), std::make_unique<PatcherState>()).first;
    return *std::get<std::unique_ptr<PatcherState>>(inserted->second);
}

const PatcherState* PatcherState::findSubState(std::string_view key) const
{
    auto it = entries.find(key);
    if (it == entries.end())
        return nullptr;
    auto* sub = std::get_if<std::unique_ptr<PatcherState>>(&it->second);
    return sub != nullptr ? sub->get() : nullptr;
}

PatcherState& PatcherState::addSubStateToList(std::string_view key)
{
    auto it = entries.find(key);
    if (it == entries.end() || !std::holds_alternative<SubStateList>(it->second))
        setValue(entries, key, SubStateList{});
    // Looked up again because setValue returns no iterator and may just have inserted the key. A
    // key that held some other value, such as a double, was replaced by an empty list first.
    auto& items = std::get<SubStateList>(entries.find(key)->second);
    items.push_back(std::make_unique<PatcherState>());
    return *items.back();
}

bool PatcherState::getDouble(std::string_view key, double& out) const
{
    auto it = entries.find(key);
    if (it == entries.end())
        return false;
    if (auto* d = std::get_if<double>(&it->second))
        out = *d;
    else if (auto* f = std::get_if<float>(&it->second))
        out = static_cast<double>(*f);
    else if (auto* u = std::get_if<Index>(&it->second))
        out = static_cast<double>(*u);
    else
        return false;
    return true;
}

bool PatcherState::getString(std::string_view key, std::string& out) const
{
    auto it = entries.find(key);
    if (it == entries.end())
        return false;
    auto* text = std::get_if<std::string>(&it->second);
    if (text == nullptr)
        return false;
    out = *text;
    return true;
}

nlohmann::json presetToJson(const PatcherState& state)
{
    // An empty state becomes null at every level, so an empty sub-state "a" is written as
    // {"a":null}. Because readValue skips null, reading that text back leaves no "a" at all.
    if (state.isEmpty())
        return nullptr;

    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : state.getEntries()) {
        object[key] = std::visit(
            [](const auto& v) -> nlohmann::json {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::unique_ptr<PatcherState>>) {
                    return presetToJson(*v);
                } else if constexpr (std::is_same_v<T, PatcherState::SubStateList>) {
                    nlohmann::json array = nlohmann::json::array();
                    for (const auto& item : v)
                        array.push_back(presetToJson(*item));
                    return array;
                } else if constexpr (std::is_same_v<T, float>) {
                    // Floats are widened so the JSON holds doubles. On reading, every number comes
                    // back as a double in any case, Index values included.
                    return static_cast<double>(v);
                } else {
                    return v;
                }
            },
            value);
    }
    return object;
}

std::string presetToJsonText(const PatcherState& state) { return presetToJson(state).dump(); }

namespace {

// Declared ahead because readValue and readObject call each other.
void readObject(const nlohmann::json& object, PatcherState& state, int depth);

void readValue(const std::string& key, const nlohmann::json& value, PatcherState& state, int depth)
{
    if (value.is_number()) {
        state.setDouble(key, value.get<double>());
    } else if (value.is_string()) {
        state.setString(key, value.get_ref<const std::string&>());
    } else if (value.is_object()) {
        // The top object is read at depth 1 and each nested object one level deeper. An object at
        // depth 64 still has its scalar entries read, but any object inside it, which would be
        // depth 65, is dropped with its contents.
        if (depth < maxStateDepth)
            readObject(value, state.getSubState(key), depth + 1);
    } else if (value.is_array() && !value.empty()) {
        // The first element decides the kind of the whole array: [1,"x",2] becomes the list 1,2,
        // while ["x",1] is skipped entirely.
        if (value.front().is_number()) {
            PatcherState::NumberList numbers;
            for (const auto& item : value)
                if (item.is_number())
                    numbers.push_back(item.get<double>());
            state.setNumberList(key, std::move(numbers));
        } else if (value.front().is_object() && depth < maxStateDepth) {
            for (const auto& item : value)
                if (item.is_object())
                    readObject(item, state.addSubStateToList(key), depth + 1);
        }
    }
}

void readObject(const nlohmann::json& object, PatcherState& state, int depth)
{
    for (const auto& [key, value] : object.items())
        readValue(key, value, state, depth);
}

}  // namespace

int jsonNestingDepth(std::string_view text) noexcept
{
    // Counts each opening bracket outside strings. For {"a":[1,{"b":"]"}]} it returns 3, since the
    // bracket inside the string is ignored. A backslash inside a string skips the next character,
    // so an escaped quote does not end the string.
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            deepest = std::max(deepest, ++depth);
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return deepest;
}

UniquePresetPtr presetFromJson(const nlohmann::json& value)
{
    auto state = std::make_unique<PatcherState>();
    // Anything but an object, including null and arrays, yields an empty state rather than null.
    if (value.is_object())
        readObject(value, *state, 1);
    return state;
}

UniquePresetPtr presetFromJsonText(std::string_view text, std::string* error)
{
    // Runs before parsing, so text deeper than maxStateDepth is rejected without being parsed. The
    // limit in readValue only trims what the parser has already built.
    if (jsonNestingDepth(text) > maxStateDepth) {
        if (error != nullptr)
            *error = "state nested too deeply";
        return nullptr;
    }
    // With a null callback and allow_exceptions set to false, invalid text yields a discarded
    // value instead of an exception.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        if (error != nullptr)
            *error = "state is not valid JSON";
        return nullptr;
    }
    return presetFromJson(parsed);
}

}  // namespace RNBO
