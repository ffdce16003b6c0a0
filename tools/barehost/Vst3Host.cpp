/*
 * Hosts a VST3 effect from a Linux bundle. Module loads the shared library, enters it and picks
 * the factory's first audio-effect class. Instance creates the component, its processor and the
 * edit controller, connects them, and takes them down in reverse order. readParameters,
 * normalizedFor and render each build a fresh Instance, drive it and close it again. Plug-in
 * objects are held through Ref, which releases one reference on reset. Objects the host lends the
 * plug-in derive from HostOwned and live in the host's own scope. Protocol calls go through check,
 * which turns any result but kResultOk into a HostError that names the call.
 */
#include "Vst3Host.h"

#include <pluginterfaces/vst/ivstattributes.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstchannelcontextinfo.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/ivstparameterchanges.h>
#include <pluginterfaces/vst/ivstprocesscontext.h>
#include <pluginterfaces/vst/vstspeaker.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <utility>

namespace barehost {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

// The interface ids are the headers' own TUID constants (the FUID members they also declare are
// defined nowhere on this side), compared byte for byte.
bool sameId(const TUID a, const TUID b) { return std::memcmp(a, b, sizeof(TUID)) == 0; }

// Gives the known tresult codes their constant names; any other code is printed as a number.
std::string resultName(tresult result)
{
    switch (result) {
        case kResultOk: return "kResultOk";
        case kResultFalse: return "kResultFalse";
        case kNoInterface: return "kNoInterface";
        case kInvalidArgument: return "kInvalidArgument";
        case kNotImplemented: return "kNotImplemented";
        case kInternalError: return "kInternalError";
        case kNotInitialized: return "kNotInitialized";
        case kOutOfMemory: return "kOutOfMemory";
        default: return "result " + std::to_string(result);
    }
}

void check(tresult result, const std::string& call)
{
    if (result != kResultOk)
        throw HostError(call + " returned " + resultName(result));
}

// Reads up to 128 UTF-16 units, stopping at the first zero. Units below 0x80 are kept and every
// other unit becomes '?'.
std::string ascii(const String128 text)
{
    std::string result;
    for (int i = 0; i < 128 && text[i] != 0; ++i)
        result += text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
    return result;
}

// Owns one reference to a plug-in object.
template <typename Interface>
class Ref {
public:
    Ref() = default;
    ~Ref() { reset(); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;

    Interface* get() const { return object_; }
    Interface* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    // Hands out the slot for a call that returns a new reference. Any object already held is
    // released first, so that reference is not lost.
    void** out()
    {
        reset();
        return reinterpret_cast<void**>(&object_);
    }
    // The pointer is cleared before release is called, so the Ref never keeps a released object.
    void reset()
    {
        if (object_ != nullptr)
            std::exchange(object_, nullptr)->release();
    }

private:
    Interface* object_ = nullptr;
};

// Asks `object` for an interface; an object that answers kResultOk with no pointer counts as not
// having it.
template <typename Interface>
tresult query(FUnknown* object, const TUID iid, Ref<Interface>& into)
{
    const tresult result = object->queryInterface(iid, into.out());
    if (result == kResultOk && !into)
        return kNoInterface;
    return result;
}

// Either a failing result or a null object throws, so into holds an object whenever create
// returns.
template <typename Interface>
void create(IPluginFactory& factory, const TUID classId, const TUID iid, Ref<Interface>& into, const std::string& what)
{
    check(factory.createInstance(classId, iid, into.out()), "IPluginFactory::createInstance for " + what);
    if (!into)
        throw HostError("IPluginFactory::createInstance for " + what + " gave no object");
}

// FUnknown for objects the host owns and keeps alive for as long as the plug-in may use them (a
// block's parameter changes): the count is kept as the protocol asks, but release never deletes.
// The VST3 interfaces have no virtual destructor, as COM's have none: an object is never deleted
// through one, so gcc's warning about it does not apply here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
template <typename Interface>
class HostOwned : public Interface {
public:
    // Keeps a reference to the id rather than a copy, so ownId must outlive the object; the *_iid
    // constants passed below do.
    explicit HostOwned(const TUID& ownId) : iid_(ownId) {}
    HostOwned(const HostOwned&) = delete;
    HostOwned& operator=(const HostOwned&) = delete;

    // Answers for FUnknown and the single id given. Each success adds a reference, as the protocol
    // asks, and a null out-pointer is refused.
    tresult PLUGIN_API queryInterface(const TUID asked, void** object) override
    {
        if (object == nullptr)
            return kInvalidArgument;
        if (sameId(asked, FUnknown_iid) || sameId(asked, iid_)) {
            addRef();
            *object = static_cast<Interface*>(this);
            return kResultOk;
        }
        *object = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return ++references_; }
    uint32 PLUGIN_API release() override { return --references_; }

protected:
    // Protected, so only a derived object is ever destroyed, never a HostOwned on its own.
    ~HostOwned() = default;

private:
    const TUID& iid_;
    // Starts at 1, which is the host's own hold.
    std::atomic<uint32> references_{1};
};
#pragma GCC diagnostic pop

class ValueQueue final : public HostOwned<IParamValueQueue> {
public:
    explicit ValueQueue(ParamID id) : HostOwned(IParamValueQueue_iid), id_(id) {}

    ParamID PLUGIN_API getParameterId() override { return id_; }
    int32 PLUGIN_API getPointCount() override { return static_cast<int32>(points_.size()); }
    tresult PLUGIN_API getPoint(int32 index, int32& offset, ParamValue& value) override
    {
        if (index < 0 || index >= getPointCount())
            return kInvalidArgument;
        offset = points_[static_cast<std::size_t>(index)].first;
        value = points_[static_cast<std::size_t>(index)].second;
        return kResultOk;
    }
    // Points stay in time order; a second point at the same offset replaces the first.
    tresult PLUGIN_API addPoint(int32 offset, ParamValue value, int32& index) override
    {
        // With points at offsets 0 and 10, adding 5 inserts between them and reports index 1;
        // adding 10 again overwrites that point where it sits.
        auto at = std::lower_bound(points_.begin(), points_.end(), offset, [](const auto& point, int32 o) { return point.first < o; });
        if (at != points_.end() && at->first == offset)
            at->second = value;
        else
            at = points_.insert(at, {offset, value});
        index = static_cast<int32>(at - points_.begin());
        return kResultOk;
    }

private:
    ParamID id_;
    std::vector<std::pair<int32, ParamValue>> points_;
};

class ParameterChanges final : public HostOwned<IParameterChanges> {
public:
    ParameterChanges() : HostOwned(IParameterChanges_iid) {}

    // Called before each block, so a block carries only its own points.
    void clear() { queues_.clear(); }

    int32 PLUGIN_API getParameterCount() override { return static_cast<int32>(queues_.size()); }
    IParamValueQueue* PLUGIN_API getParameterData(int32 index) override
    {
        // An out-of-range index gives null instead of failing.
        return index >= 0 && index < getParameterCount() ? &queues_[static_cast<std::size_t>(index)] : nullptr;
    }
    // One queue per parameter: asked again for the same one, it is the same queue.
    IParamValueQueue* PLUGIN_API addParameterData(const ParamID& id, int32& index) override
    {
        // Linear search by id over this block's queues.
        for (std::size_t i = 0; i < queues_.size(); ++i)
            if (queues_[i].getParameterId() == id) {
                index = static_cast<int32>(i);
                return &queues_[i];
            }
        index = getParameterCount();
        return &queues_.emplace_back(id);  // a deque: the queues handed out before stay put
    }

private:
    std::deque<ValueQueue> queues_;
};

// Integers and strings by name: as much of an attribute list as a channel context needs.
class AttributeList final : public HostOwned<IAttributeList> {
public:
    AttributeList() : HostOwned(IAttributeList_iid) {}

    // The key is copied into std::string, so the caller's AttrID need not stay alive after the
    // call.
    tresult PLUGIN_API setInt(AttrID id, int64 value) override
    {
        if (id == nullptr)
            return kInvalidArgument;
        ints_[id] = value;
        return kResultOk;
    }
    tresult PLUGIN_API getInt(AttrID id, int64& value) override
    {
        // A null id counts as not found.
        const auto found = id != nullptr ? ints_.find(id) : ints_.end();
        if (found == ints_.end())
            return kResultFalse;
        value = found->second;
        return kResultOk;
    }
    tresult PLUGIN_API setString(AttrID id, const TChar* string) override
    {
        if (id == nullptr || string == nullptr)
            return kInvalidArgument;
        strings_[id] = string;
        return kResultOk;
    }
    // As much of the string as fits, always terminated.
    tresult PLUGIN_API getString(AttrID id, TChar* string, uint32 sizeInBytes) override
    {
        const auto found = id != nullptr ? strings_.find(id) : strings_.end();
        if (found == strings_.end())
            return kResultFalse;
        // The capacity counts TChar units, and one unit is kept for the terminator. A 10-unit
        // string given 8 bytes (4 units) yields its first 3 units and a zero.
        const std::size_t capacity = sizeInBytes / sizeof(TChar);
        if (string == nullptr || capacity == 0)
            return kInvalidArgument;
        const std::size_t length = std::min(found->second.size(), capacity - 1);
        std::copy_n(found->second.begin(), length, string);
        string[length] = 0;
        return kResultOk;
    }
    // Floats and binary data are not kept: setting them reports kNotImplemented, and getting them
    // reports kResultFalse, as for an absent key.
    tresult PLUGIN_API setFloat(AttrID, double) override { return kNotImplemented; }
    tresult PLUGIN_API getFloat(AttrID, double&) override { return kResultFalse; }
    tresult PLUGIN_API setBinary(AttrID, const void*, uint32) override { return kNotImplemented; }
    tresult PLUGIN_API getBinary(AttrID, const void*&, uint32&) override { return kResultFalse; }

private:
    std::map<std::string, int64> ints_;
    std::map<std::string, std::u16string> strings_;
};

}  // namespace

// A fresh instance of the effect: component and processor, its controller, the two connected.
// close() takes it down again checking every step; the destructor does the same, unchecked, after
// an error.
class Instance {
public:
    // Order of creation: the component, initialized; its processor; the controller from the class
    // id the component reports, initialized; then the connection. Each flag is set right after its
    // step succeeds, and takedown undoes only the steps whose flag is set.
    explicit Instance(const Module& module)
    {
        create(module.factory(), module.effectClass(), IComponent_iid, component_, "the audio effect's IComponent");
        check(component_->initialize(nullptr), "IComponent::initialize");
        componentInitialized_ = true;
        check(query(component_.get(), IAudioProcessor_iid, processor_), "IComponent::queryInterface for IAudioProcessor");

        TUID controllerClass{};
        check(component_->getControllerClassId(controllerClass), "IComponent::getControllerClassId");
        create(module.factory(), controllerClass, IEditController_iid, controller_, "the edit controller");
        check(controller_->initialize(nullptr), "IEditController::initialize");
        controllerInitialized_ = true;

        // The two halves talk through IConnectionPoint where both have it (a JUCE controller
        // learns its parameters from the processor it is connected to).
        if (query(component_.get(), IConnectionPoint_iid, componentPoint_) == kResultOk
            && query(controller_.get(), IConnectionPoint_iid, controllerPoint_) == kResultOk) {
            check(componentPoint_->connect(controllerPoint_.get()), "IConnectionPoint::connect (component to controller)");
            check(controllerPoint_->connect(componentPoint_.get()), "IConnectionPoint::connect (controller to component)");
            connected_ = true;
        }
    }

    ~Instance()
    {
        try {
            // Unchecked, and any exception is swallowed, since a destructor must not throw.
            takeDown(false);
        } catch (...) {
        }
    }

    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    // The first failing step throws. Its flag is already cleared, so the destructor later carries
    // on with the remaining steps.
    void close() { takeDown(true); }

    // Usable only while the Ref still holds an object; takedown empties controller_, and
    // releaseComponent or takedown empties processor_.
    IEditController& controller() const { return *controller_.get(); }
    IAudioProcessor& processor() const { return *processor_.get(); }

    // Takes the component down ahead of the controller: disconnected, terminated and released.
    void releaseComponent()
    {
        // Disconnects first, because the connection involves both halves. The controller stays
        // initialized and can still take setChannelContext.
        disconnect(true);
        takeDownComponent(true);
    }

    // IInfoListener::setChannelContextInfos, with the channel's name and colour.
    void setChannelContext(const std::u16string& name, uint32 colour)
    {
        // IInfoListener is asked for on each call. The attribute list is on this stack frame, so
        // it lives only for the duration of the call.
        Ref<ChannelContext::IInfoListener> listener;
        check(query(controller_.get(), ChannelContext::IInfoListener_iid, listener), "IEditController::queryInterface for IInfoListener");
        AttributeList attributes;
        attributes.setString(ChannelContext::kChannelNameKey, name.c_str());
        // The name's length in UTF-16 units, without the terminator.
        attributes.setInt(ChannelContext::kChannelNameLengthKey, static_cast<int64>(name.size()));
        attributes.setInt(ChannelContext::kChannelColorKey, colour);
        check(listener->setChannelContextInfos(&attributes), "IInfoListener::setChannelContextInfos");
    }

    // Stereo in and out on the main buses, 32-bit samples, in real time; then active and processing.
    void start(double sampleRate, int maxSamplesPerBlock)
    {
        // Only effects with exactly one audio bus in each direction are driven.
        for (const BusDirection direction : {kInput, kOutput}) {
            const char* name = direction == kInput ? "input" : "output";
            const int32 buses = component_->getBusCount(kAudio, direction);
            if (buses != 1)
                throw HostError(std::string("the effect has ") + std::to_string(buses) + " audio " + name + " buses, this host drives one");
        }
        check(processor_->canProcessSampleSize(kSample32), "IAudioProcessor::canProcessSampleSize (32-bit)");
        SpeakerArrangement in = SpeakerArr::kStereo;
        SpeakerArrangement out = SpeakerArr::kStereo;
        check(processor_->setBusArrangements(&in, 1, &out, 1), "IAudioProcessor::setBusArrangements (stereo in, stereo out)");

        ProcessSetup setup{};
        setup.processMode = kRealtime;
        setup.symbolicSampleSize = kSample32;
        setup.maxSamplesPerBlock = maxSamplesPerBlock;
        setup.sampleRate = sampleRate;
        check(processor_->setupProcessing(setup), "IAudioProcessor::setupProcessing");

        // Buses are activated before setActive, and each flag is set only after its call succeeds.
        check(component_->activateBus(kAudio, kInput, 0, true), "IComponent::activateBus (main audio input)");
        check(component_->activateBus(kAudio, kOutput, 0, true), "IComponent::activateBus (main audio output)");
        check(component_->setActive(true), "IComponent::setActive (true)");
        active_ = true;
        checkProcessing(processor_->setProcessing(true), "IAudioProcessor::setProcessing (true)");
        processing_ = true;
    }

private:
    // setProcessing may be left unimplemented by a plug-in that needs no notice.
    static void checkProcessing(tresult result, const std::string& call)
    {
        if (result != kNotImplemented)
            check(result, call);
    }

    // A takedown after an error goes on whatever each step returns.
    static void step(bool checked, tresult result, const std::string& call)
    {
        if (checked)
            check(result, call);
    }

    // Reverse of setup: stop processing, deactivate, disconnect, terminate and drop the
    // controller, then the processor and the component. Each std::exchange clears its flag before
    // its call, so a step runs at most once even when it throws, and a later takedown resumes at
    // the next step.
    void takeDown(bool checked)
    {
        if (std::exchange(processing_, false))
            if (const tresult result = processor_->setProcessing(false); result != kNotImplemented)
                step(checked, result, "IAudioProcessor::setProcessing (false)");
        if (std::exchange(active_, false))
            step(checked, component_->setActive(false), "IComponent::setActive (false)");
        disconnect(checked);
        if (std::exchange(controllerInitialized_, false))
            step(checked, controller_->terminate(), "IEditController::terminate");
        controller_.reset();
        takeDownComponent(checked);
    }

    void disconnect(bool checked)
    {
        // Both disconnects run only when connect succeeded both ways. The point Refs are dropped
        // in any case, including a component point held when the controller had none.
        if (std::exchange(connected_, false)) {
            step(checked, componentPoint_->disconnect(controllerPoint_.get()), "IConnectionPoint::disconnect (component from controller)");
            step(checked, controllerPoint_->disconnect(componentPoint_.get()), "IConnectionPoint::disconnect (controller from component)");
        }
        componentPoint_.reset();
        controllerPoint_.reset();
    }

    void takeDownComponent(bool checked)
    {
        // The processor is a second interface of the component, so that reference is released
        // before the component is terminated.
        processor_.reset();
        if (std::exchange(componentInitialized_, false))
            step(checked, component_->terminate(), "IComponent::terminate");
        component_.reset();
    }

    Ref<IComponent> component_;
    Ref<IAudioProcessor> processor_;
    Ref<IEditController> controller_;
    Ref<IConnectionPoint> componentPoint_, controllerPoint_;
    // Each flag marks a step that is done and still waits to be undone.
    bool componentInitialized_ = false, controllerInitialized_ = false, connected_ = false, active_ = false, processing_ = false;
};

namespace {

// Resolves the bundle folder and returns its x86_64 Linux binary: for /p/Name.vst3 that is
// /p/Name.vst3/Contents/x86_64-linux/Name.so.
std::filesystem::path libraryIn(const std::string& bundle)
{
    std::error_code error;
    const auto folder = std::filesystem::canonical(bundle, error);
    if (error)
        throw HostError("no bundle at " + bundle + ": " + error.message());
    return folder / "Contents" / "x86_64-linux" / (folder.stem().string() + ".so");
}

}  // namespace

Module::Module(const std::string& bundle)
{
    const auto library = libraryIn(bundle);
    // RTLD_NOW makes unresolved symbols fail here rather than later. RTLD_LOCAL keeps the
    // plug-in's symbols out of the global namespace.
    handle_ = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr)
        throw HostError("dlopen " + library.string() + ": " + dlerror());

    try {
        using EntryFunction = bool (*)(void*);
        using FactoryFunction = IPluginFactory* PLUGIN_API (*)();
        const auto symbol = [this, &library](const char* name) {
            void* address = dlsym(handle_, name);
            if (address == nullptr)
                throw HostError(library.string() + " exports no " + name);
            return address;
        };
        const auto entry = reinterpret_cast<EntryFunction>(symbol("ModuleEntry"));
        const auto getFactory = reinterpret_cast<FactoryFunction>(symbol("GetPluginFactory"));
        symbol("ModuleExit");  // found now, so that the destructor cannot miss it

        // entered_ is set only after ModuleEntry succeeds, so unload calls ModuleExit only in that
        // case.
        if (!entry(handle_))
            throw HostError("ModuleEntry returned false");
        entered_ = true;
        factory_ = getFactory();
        if (factory_ == nullptr)
            throw HostError("GetPluginFactory returned no factory");

        const int32 classes = factory_->countClasses();
        // Takes the first class whose category matches. The loop ends once a name is set, which
        // the "(unnamed)" fallback ensures for a match.
        for (int32 i = 0; i < classes && effectName_.empty(); ++i) {
            PClassInfo info{};
            check(factory_->getClassInfo(i, &info), "IPluginFactory::getClassInfo (" + std::to_string(i) + ")");
            // strncmp and strnlen are bounded by the fixed field sizes, because a full field
            // carries no terminator.
            if (std::strncmp(info.category, kVstAudioEffectClass, PClassInfo::kCategorySize) == 0) {
                std::memcpy(effectClass_, info.cid, sizeof(TUID));
                effectName_.assign(info.name, strnlen(info.name, PClassInfo::kNameSize));
                if (effectName_.empty())
                    effectName_ = "(unnamed)";
            }
        }
        if (effectName_.empty())
            throw HostError("the factory's " + std::to_string(classes) + " classes hold no " kVstAudioEffectClass);
    } catch (...) {
        unload();
        throw;
    }
}

Module::~Module() { unload(); }

// Reverses loading: release the factory, call ModuleExit if entry succeeded, then close the
// library. A false from ModuleExit or a dlclose failure is only reported. Each field is cleared as
// it is undone, so a second call does nothing.
void Module::unload()
{
    if (factory_ != nullptr)
        std::exchange(factory_, nullptr)->release();
    if (std::exchange(entered_, false))
        if (const auto exit = reinterpret_cast<bool (*)()>(dlsym(handle_, "ModuleExit")); exit != nullptr && !exit())
            std::fprintf(stderr, "ModuleExit returned false\n");
    if (handle_ != nullptr && dlclose(std::exchange(handle_, nullptr)) != 0)
        std::fprintf(stderr, "dlclose: %s\n", dlerror());
}

// Exact title match, where the first match wins; null when there is none.
const Parameter* ParameterTable::find(const std::string& title) const
{
    for (const auto& parameter : parameters)
        if (parameter.title == title)
            return &parameter;
    return nullptr;
}

// A parameter flagged as bypass is preferred; otherwise one titled exactly "bypass".
const Parameter* ParameterTable::bypass() const
{
    for (const auto& parameter : parameters)
        if (parameter.isBypass)
            return &parameter;
    return find("bypass");
}

// Reads each parameter's id, title, step count and bypass flag from a throwaway instance. Titles
// pass through ascii, so non-ASCII characters read as '?'.
ParameterTable readParameters(const Module& module)
{
    Instance instance(module);
    ParameterTable table;
    const int32 count = instance.controller().getParameterCount();
    for (int32 i = 0; i < count; ++i) {
        ParameterInfo info{};
        check(instance.controller().getParameterInfo(i, info), "IEditController::getParameterInfo (" + std::to_string(i) + ")");
        table.parameters.push_back({info.id, ascii(info.title), info.stepCount, (info.flags & ParameterInfo::kIsBypass) != 0});
    }
    // Closed with checks before returning, so a failing takedown step throws instead of being
    // swallowed by the destructor.
    instance.close();
    return table;
}

// Finds a normalized value that the controller displays as plain. Example: plain 3 with stepCount
// 4. If plainParamToNormalized returns 3, that value lies outside [0, 1] and is skipped; then 3 /
// 4 = 0.75 is tried, and it is taken if it displays as "3".
Normalized normalizedFor(const Module& module, const Parameter& parameter, double plain)
{
    if (parameter.stepCount <= 0)
        throw HostError(parameter.title + " is not a discrete parameter");
    Instance instance(module);
    auto& controller = instance.controller();
    char expected[32];
    // %g drops trailing zeros, so 3.0 becomes "3" and 0.5 becomes "0.5"; the display must equal
    // this text exactly.
    std::snprintf(expected, sizeof expected, "%g", plain);

    // VST3 leaves a plug-in's plain scale to the plug-in: plainParamToNormalized is asked first.
    // JUCE's wrapper takes a parameter's plain value to be its normalized one and returns what it
    // is given, so for a discrete parameter the VST3 rule for steps, step / stepCount, is the
    // second choice. Either is taken only when the controller shows the result as the plain value.
    const double asked = controller.plainParamToNormalized(parameter.id, plain);
    const std::pair<double, const char*> candidates[] = {
        {asked, "plainParamToNormalized"},
        {plain / parameter.stepCount, "step / stepCount"},
    };
    std::string shown;
    for (const auto& [value, how] : candidates) {
        // Written so that NaN also fails the test; a value outside [0, 1] is never passed to the
        // controller.
        if (!(value >= 0.0 && value <= 1.0))
            continue;
        String128 text{};
        check(controller.getParamStringByValue(parameter.id, value, text), "IEditController::getParamStringByValue");
        // Every value tried and its display are collected for the error message.
        shown += (shown.empty() ? "" : ", ") + std::to_string(value) + " shows as \"" + ascii(text) + "\"";
        if (ascii(text) == expected) {
            instance.close();
            return {value, how};
        }
    }
    throw HostError(parameter.title + ": no normalized value shows as " + expected + " (plainParamToNormalized gives " + std::to_string(asked)
                    + (shown.empty() ? "" : "; " + shown) + ")");
}

// Runs the two-channel input through a fresh instance in the block sizes given by setup.blocks. It
// delivers setup.points as automation, and collects the output, the latency and the points the
// plug-in reports back.
Rendered render(const Module& module, const RenderSetup& setup, const std::vector<float> (&input)[2])
{
    // The length of the run is taken from channel 0.
    const std::size_t total = input[0].size();
    Rendered result;
    for (auto& channel : result.channels)
        channel.assign(total, 0.0f);
    // The plug-in gets pointers it may write through: a copy of the input, not the caller's.
    std::vector<float> in[2] = {input[0], input[1]};

    Instance instance(module);
    instance.start(setup.sampleRate, setup.maxSamplesPerBlock);
    result.latency = instance.processor().getLatencySamples();

    // The same two lists are reused in every block: changes carries the host's points, and
    // reported receives what the plug-in writes back.
    ParameterChanges changes, reported;
    std::size_t nextPoint = 0;
    std::int64_t start = 0;
    for (const int samples : setup.blocks) {
        // Each block must fit in what remains. Blocks {256, 256} on 500 samples fail at the second
        // one, since 256 + 256 > 500.
        if (samples < 0 || static_cast<std::size_t>(start + samples) > total)
            throw HostError("the blocks do not fit the input");

        changes.clear();
        // Takes every point before this block's end, with offsets relative to its start: a point
        // at sample 300 in a block from 256 goes in at 44. A point before start means the list was
        // out of time order.
        for (; nextPoint < setup.points.size() && setup.points[nextPoint].sample < start + samples; ++nextPoint) {
            const Point& point = setup.points[nextPoint];
            if (point.sample < start)
                throw HostError("automation points out of time order");
            int32 index = 0;
            check(changes.addParameterData(point.id, index)->addPoint(static_cast<int32>(point.sample - start), point.normalized, index),
                  "adding a parameter point");
        }
        reported.clear();

        // Pointers to this block's start in the input copy and the output; the plug-in writes the
        // output in place.
        float* inputs[2] = {in[0].data() + start, in[1].data() + start};
        float* outputs[2] = {result.channels[0].data() + start, result.channels[1].data() + start};
        AudioBusBuffers inputBus, outputBus;
        inputBus.numChannels = outputBus.numChannels = 2;
        inputBus.channelBuffers32 = inputs;
        outputBus.channelBuffers32 = outputs;

        // Only the playing state, sample rate and position are set; the other fields stay zero.
        ProcessContext context{};
        context.state = ProcessContext::kPlaying;
        context.sampleRate = setup.sampleRate;
        context.projectTimeSamples = start;

        ProcessData data;
        data.processMode = kRealtime;
        data.symbolicSampleSize = kSample32;
        data.numSamples = samples;
        data.numInputs = data.numOutputs = 1;
        data.inputs = &inputBus;
        data.outputs = &outputBus;
        data.inputParameterChanges = &changes;
        data.outputParameterChanges = &reported;
        data.processContext = &context;
        check(instance.processor().process(data),
              "IAudioProcessor::process (" + std::to_string(samples) + " samples from sample " + std::to_string(start) + ")");

        // Reported offsets are made absolute by adding the block's start.
        for (int32 q = 0; q < reported.getParameterCount(); ++q) {
            IParamValueQueue* queue = reported.getParameterData(q);
            for (int32 p = 0; p < queue->getPointCount(); ++p) {
                int32 offset = 0;
                ParamValue value = 0.0;
                check(queue->getPoint(p, offset, value), "reading a reported parameter point");
                result.reported.push_back({start + offset, queue->getParameterId(), value});
            }
        }
        start += samples;
    }
    // The blocks must add up to exactly the input length, and every point must have fallen inside
    // some block.
    if (static_cast<std::size_t>(start) != total)
        throw HostError("the blocks do not cover the input");
    if (nextPoint != setup.points.size())
        throw HostError("automation points after the last block");
    instance.close();
    return result;
}

// Keeps the Instance on the heap, so the header does not need Instance's definition.
LoadedInstance::LoadedInstance(const Module& module) : instance_(std::make_unique<Instance>(module)) {}

// Defined here, where Instance is complete; the Instance destructor then takes down whatever close
// has not, unchecked.
LoadedInstance::~LoadedInstance() = default;

void LoadedInstance::releaseComponent() { instance_->releaseComponent(); }

void LoadedInstance::setChannelContext(const std::u16string& name, std::uint32_t colour) { instance_->setChannelContext(name, colour); }

void LoadedInstance::close() { instance_->close(); }

}  // namespace barehost
