#pragma once

// The smallest VST3 host that can render audio: it loads a bundle's module with dlopen and talks
// to it through Steinberg's interface headers alone (no SDK helper classes, no JUCE), so what the
// plug-in receives is exactly what is written here. Every call's result is checked; a failed one
// throws HostError naming the call and its result.

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/vsttypes.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace barehost {

struct HostError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A loaded module: ModuleEntry on load, the factory released and ModuleExit called before dlclose.
class Module {
public:
    // bundle: the .vst3 folder; its library is Contents/x86_64-linux/<bundle name>.so.
    explicit Module(const std::string& bundle);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    Steinberg::IPluginFactory& factory() const { return *factory_; }
    // The class id of the module's audio effect (category kVstAudioEffectClass).
    const Steinberg::TUID& effectClass() const { return effectClass_; }
    const std::string& effectName() const { return effectName_; }

private:
    void unload();

    void* handle_ = nullptr;
    bool entered_ = false;
    Steinberg::IPluginFactory* factory_ = nullptr;
    Steinberg::TUID effectClass_{};
    std::string effectName_;
};

struct Parameter {
    Steinberg::Vst::ParamID id = 0;
    std::string title;
    Steinberg::int32 stepCount = 0;
    bool isBypass = false;
};

// One automation point, at a sample counted from the start of the render.
struct Point {
    std::int64_t sample = 0;
    Steinberg::Vst::ParamID id = 0;
    double normalized = 0.0;
};

// What the edit controller of a fresh instance says about the parameters.
struct ParameterTable {
    std::vector<Parameter> parameters;
    const Parameter* find(const std::string& title) const;
    const Parameter* bypass() const;  // the one flagged kIsBypass, else the one titled "bypass"
};

// The controller's normalized value for a discrete parameter's plain value, which must show as
// that value's text; `how` says which conversion gave it.
struct Normalized {
    double value = 0.0;
    std::string how;
};

ParameterTable readParameters(const Module& module);
Normalized normalizedFor(const Module& module, const Parameter& parameter, double plain);

struct RenderSetup {
    double sampleRate = 48000.0;
    int maxSamplesPerBlock = 512;  // what setupProcessing promises
    std::vector<int> blocks;       // the host's blocks, in order; they cover the input
    std::vector<Point> points;     // in time order; each goes into the block that holds its sample
};

struct Rendered {
    std::vector<float> channels[2];
    Steinberg::uint32 latency = 0;
    std::vector<Point> reported;  // outputParameterChanges, at the samples the plug-in gave
};

// Renders the stereo input through a fresh instance of the module's effect, bypass as the points
// leave it, and tears the instance down again.
Rendered render(const Module& module, const RenderSetup& setup, const std::vector<float> (&input)[2]);

class Instance;

// A fresh instance of the module's effect, component and edit controller initialised and connected
// as render() loads them, for a host that takes it down step by step.
class LoadedInstance {
public:
    explicit LoadedInstance(const Module& module);
    ~LoadedInstance();  // takes down what is left, unchecked
    LoadedInstance(const LoadedInstance&) = delete;
    LoadedInstance& operator=(const LoadedInstance&) = delete;

    // Takes the component down ahead of the edit controller, as a host closing a track may:
    // disconnected, terminated and released; the controller stays until close().
    void releaseComponent();
    // IInfoListener::setChannelContextInfos on the calling thread: the channel's name and its
    // colour (ARGB, a ColorSpec).
    void setChannelContext(const std::u16string& name, std::uint32_t colour);
    // Takes down what is left (the edit controller, and the component unless released already),
    // checking every step.
    void close();

private:
    std::unique_ptr<Instance> instance_;
};

}  // namespace barehost
