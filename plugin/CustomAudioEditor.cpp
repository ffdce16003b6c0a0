/*
 * Implements the editor: the constructor wires the web view's native functions and resource
 * provider to this editor's methods, loads the page from the resource root and starts a 33 ms
 * timer. The page drives the plug-in through the native functions (parameter values, settings,
 * state queries, the update check, the product page), while the timer pushes events the other way:
 * a draw tick, stall changes, a stored version-check reply and, when logging is on, block
 * statistics. Parameter changes reach the page through the async drain that the timer triggers.
 * The peaks and statistics live on the processor as atomics; the editor reads them and resets what
 * it consumes.
 */
#include "plugin/CustomAudioEditor.h"

#include "platform/os/WallClock.h"
#include "plugin/EditorText.h"
#include "plugin/Log.h"
#include "plugin/PackedResources.h"
#include "plugin/PluginIdentity.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// A missing argument gives 0; a present one is converted through editor::toIndex.
int argumentAsInt(const juce::Array<juce::var>& arguments, int index)
{
    return index < arguments.size() ? editor::toIndex(static_cast<double>(arguments[index])) : 0;
}

}  // namespace

// The lambdas keep only a reference to the editor, which is still being constructed when the
// initialiser list builds webView from these options.
CustomWebBrowserComponent::Options CustomAudioEditor::makeOptions(CustomAudioEditor& self)
{
    using Completion = CustomWebBrowserComponent::NativeFunctionCompletion;
    using Arguments = juce::Array<juce::var>;
    CustomWebBrowserComponent::Options options;
    options.withResourceProvider([&self](const std::string& url) { return self.serveResource(url); })
        .withInitialisationData("vendorName", PluginIdentity::vendor)
        .withInitialisationData("productName", PluginIdentity::displayName)
        .withInitialisationData("productVersion", PluginIdentity::releaseVersion)
        .withInitialisationData("productBuildNumber", PluginIdentity::buildNumber)
        .withInitialisationData("productBuildTimestamp", "1746019893")
        .withNativeFunction("setParamValue", [&self](const Arguments& a, Completion done) { done(self.applyParamValue(a)); })
        .withNativeFunction("setSettingValue", [&self](const Arguments& a, Completion done) { done(self.applySetting(a)); })
        .withNativeFunction("getPluginState", [&self](const Arguments& a, Completion done) { done(self.buildPluginStateJson(a)); })
        .withNativeFunction("checkForUpdate", [&self](const Arguments&, Completion done) {
            // Returns at once; the reply arrives later through processor.versionCheckReply, which
            // timerCallback forwards, so the page's call completes with an empty string straight
            // away.
            self.processor.backend.checkForUpdate();
            done(juce::String());
        })
        .withNativeFunction("openProductURL", [&self](const Arguments&, Completion done) { done(self.openProductPage()); });
    return options;
}

// The parameter interface is asynchronous with this editor as handler: the patch signals through
// eventsAvailable and the events are drained later on the message thread.
CustomAudioEditor::CustomAudioEditor(CustomAudioProcessor& owner, RNBO::CoreObject& core)
    : juce::AudioProcessorEditor(owner),
      processor(owner),
      coreObject(core),
      parameterInterface(core.createParameterInterface(RNBO::ParameterEventInterface::Asynchronous, this)),
      webView(makeOptions(*this))
{
    webView.resourceRootSuffix = "/";
    const juce::PluginHostType host;
    // Stall detection runs only in the two hosts tested here; elsewhere processingStalled stays
    // false.
    stallDetectionEnabled = host.isAbletonLive() || host.isBitwigStudio();
    updateEditorSize();
    addAndMakeVisible(webView);
    webView.goToURL(webView.getResourceRoot());
    // A 33 ms period gives about 30 ticks per second for draws, drains and statistics.
    startTimer(33);
    // The page covers nothing until it asks for the plug-in state; its window is an X window, which
    // cannot be 0 wide or high, so it stays one pixel at the corner until then.
    webView.setBounds(0, 0, 1, 1);
    writeLogLine("Initialised interface", LogLevel::ui, "");
}

CustomAudioEditor::~CustomAudioEditor()
{
    // The guard keeps the count from going below zero if it was already cleared.
    if (processor.editorOpenCount.load() > 0) {
        writeLogLine("Deregistered editor", LogLevel::ui, processor.getTrackName());
        --processor.editorOpenCount;
    }
    writeLogLine("Released interface", LogLevel::ui, "");
    // Order matters: stopping the timer prevents a new triggerAsyncUpdate, cancelling drops a
    // pending drain, and only then is the interface released.
    stopTimer();
    cancelPendingUpdate();
    parameterInterface.reset();
}

void CustomAudioEditor::handleAsyncUpdate()
{
    // Null after the destructor has reset it.
    if (parameterInterface)
        parameterInterface->drainEvents();
}

void CustomAudioEditor::handleParameterEvent(const RNBO::ParameterEvent& event)
{
    // Events with index -1 are skipped, so only real parameter changes reach the page.
    if (event.index == -1)
        return;
    webView.emitEventIfBrowserIsVisible("juce::param", juce::String(editor::parameterEventJson(event.index, event.value)));
}

void CustomAudioEditor::timerCallback()
{
    // exchange lowers the flag as it reads it, so each raised flag causes one drain; events
    // arriving during the drain raise it again for the next tick.
    if (eventsPending.exchange(false, std::memory_order_acq_rel))
        triggerAsyncUpdate();

    webView.emitEventIfBrowserIsVisible("juce::draw", juce::var());

    if (stallDetectionEnabled) {
        const bool stalled = editor::isProcessingStalled(os::wallClockMillis(), processor.lastProcessMillis.load(),
                                                         processor.blockDurationMs.load());
        // The page is told only when the stall state changes, not on every tick.
        if (stalled != processingStalled) {
            processingStalled = stalled;
            webView.emitEventIfBrowserIsVisible("juce::bypass", stalled);
        }
    }

    // The reply is stored on the message thread and read here on the same thread, so it is sent
    // once and cleared without a lock.
    if (processor.versionCheckReply.isNotEmpty()) {
        webView.emitEventIfBrowserIsVisible("juce::versioncheck", processor.versionCheckReply);
        processor.versionCheckReply.clear();
    }

    // Each tick logs the statistics gathered since the last reset, then resets them, so every line
    // covers about one timer period.
    if (isLoggingEnabled() && processor.processedBlockCount.load() > 0) {
        editor::BlockStatistics statistics;
        statistics.processedBlocks = processor.processedBlockCount.load();
        statistics.minBlockSize = processor.minBlockSize.load();
        statistics.maxBlockSize = processor.maxBlockSize.load();
        statistics.minChannels = processor.minChannelCount.load();
        statistics.maxChannels = processor.maxChannelCount.load();
        statistics.averagePlaybackSpeed = processor.averagePlaybackSpeed.load();
        for (int c = 0; c < 2; ++c) {
            statistics.inputPeak[c] = processor.inputPeak[c].load();
            statistics.outputPeak[c] = processor.outputPeak[c].load();
        }
        logStatistics(editor::statisticsLine(statistics), "");
        processor.resetStatistics();
    }
}

juce::var CustomAudioEditor::applyParamValue(const juce::Array<juce::var>& arguments)
{
    // A NaN or infinite value is ignored, and a value such as 1.7 is clamped to 1.0; an
    // out-of-range index changes nothing, yet is still logged and still answered with "true".
    const int index = argumentAsInt(arguments, 0);
    const double value = arguments.size() > 1 ? static_cast<double>(arguments[1]) : 0.0;
    auto& parameters = processor.getParameters();
    if (index >= 0 && index < parameters.size() && std::isfinite(value))
        parameters[index]->setValueNotifyingHost(std::clamp(static_cast<float>(value), 0.0f, 1.0f));
    writeLogLine("Changed param #" + std::to_string(index), LogLevel::ui, processor.getTrackName());
    return "true";
}

juce::var CustomAudioEditor::applySetting(const juce::Array<juce::var>& arguments)
{
    const auto name = arguments.isEmpty() ? juce::String() : arguments[0].toString();
    // Names compare case-insensitively; any other name is ignored but still answered with "true".
    if (name.equalsIgnoreCase("ui_h")) {
        processor.setEditorHeight(argumentAsInt(arguments, 1));
        updateEditorSize();
    } else if (name.equalsIgnoreCase("ui_skin")) {
        processor.uiSkin.store(argumentAsInt(arguments, 1));
    }
    return "true";
}

juce::var CustomAudioEditor::buildPluginStateJson(const juce::Array<juce::var>& arguments)
{
    // The page asks for its state once it is ready, so this is where the web view grows from one
    // pixel to the whole editor.
    resized();
    editor::PluginStateSource source;
    // Reported as bypassed only while stall detection is on and a stall is current.
    source.bypassed = processingStalled && stallDetectionEnabled;
    source.uiSkin = processor.uiSkin.load();
    // Linear, case-insensitive search over every parameter name; a null name counts as empty, and
    // no match gives -1.
    source.findParameter = [this](const std::string& pageName) {
        const auto wanted = juce::String::fromUTF8(pageName.c_str());
        for (RNBO::ParameterIndex j = 0; j < coreObject.getNumParameters(); ++j) {
            const auto* name = coreObject.getParameterName(j);
            if (juce::String::fromUTF8(name != nullptr ? name : "").equalsIgnoreCase(wanted))
                return static_cast<int>(j);
        }
        return -1;
    };
    source.valueOf = [this](int index) { return static_cast<double>(coreObject.getParameterValue(index)); };
    std::vector<std::string> names;
    // Each argument becomes one name for pluginStateJson to look up.
    for (const auto& argument : arguments)
        names.push_back(argument.toString().toStdString());
    return juce::String::fromUTF8(editor::pluginStateJson(source, names).c_str());
}

juce::var CustomAudioEditor::openProductPage()
{
    juce::URL(productPageUrl).launchInDefaultBrowser();
    return juce::String();
}

std::optional<web::Resource> CustomAudioEditor::serveResource(const std::string& url)
{
    const auto path = editor::getResourcePath(url);
    web::Resource resource;
    if (path == "level.json") {
        // exchange reads and resets each peak to -100, so every poll reports the peaks since the
        // previous poll, and the next block's peak (0 or more) always exceeds the reset value.
        const auto text = editor::levelJson(processor.inputPeak[0].exchange(-100.0f), processor.inputPeak[1].exchange(-100.0f));
        for (const char c : text)
            resource.data.push_back(static_cast<std::byte>(c));
        resource.mimeType = "application/json";
        return resource;
    }
    int size = 0;
    // Any other path is looked up as a packed resource whose name is derived from the path.
    const char* data = getNamedResource(editor::resourceNameForPath(path).c_str(), size);
    if (data == nullptr || size <= 0) {
        // The path comes from the page: escaped, it cannot add markup to the log.
        logError("Failed to load resource " + escapeHtml(path), "UI");
        return std::nullopt;
    }
    resource.data.resize(static_cast<std::size_t>(size));
    std::memcpy(resource.data.data(), data, resource.data.size());
    // The MIME type comes from the text after the last dot; a path without a dot gives an empty
    // extension.
    const auto dot = path.rfind('.');
    resource.mimeType = editor::mimeTypeForExtension(dot == std::string::npos ? std::string() : path.substr(dot + 1));
    return resource;
}

void CustomAudioEditor::updateEditorSize()
{
    setResizable(true, true);
    getConstrainer()->setFixedAspectRatio(editor::editorAspectRatio);
    // The height comes from the processor's stored bounds, which applySetting and
    // setStateInformation set.
    const auto size = editor::editorSizeForHeight(processor.getEditorBounds().getHeight());
    setSize(size.width, size.height);
    setResizeLimits(600, 154, 1920, 493);
}

void CustomAudioEditor::paint(juce::Graphics& g) { g.fillAll(juce::Colour(0xff1f2123)); }

void CustomAudioEditor::resized()
{
    webView.setBounds(0, 0, getWidth(), getHeight());
    const juce::Rectangle<int> bounds{0, 0, getWidth(), getHeight()};
    // Writing the bounds back lets getStateInformation save the current height.
    processor.setEditorBounds(bounds);
    writeLogLine("Resized interface: " + bounds.toString().toStdString(), LogLevel::ui, "");
}
