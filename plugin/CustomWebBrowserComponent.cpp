/*
 * Runs the editor's page in a separate browser process and connects that page to native code. The
 * constructor starts the page bridge, whose page messages are posted to the message thread and
 * dispatched to the registered native functions by name. goToURL starts the browser if needed and
 * sends it the address. A timer then reads the browser's report lines, embeds its X window once
 * reported, and keeps watching for the browser ending or for commands still to flush. A failure
 * from the constructor, goToURL or the timer ends in showUnavailable, which stops the timer and
 * browser and leaves only the painted message.
 */
#include "plugin/CustomWebBrowserComponent.h"

#include "plugin/EditorText.h"
#include "plugin/EditorTrace.h"

#include <cstdlib>
#include <dlfcn.h>
#include <unistd.h>

namespace {

// Round-trips through JUCE's JSON text; parsing without exceptions means text nlohmann cannot read
// becomes a discarded value instead of a throw.
nlohmann::json toJson(const juce::var& value)
{
    return nlohmann::json::parse(juce::JSON::toString(value, true).toStdString(), nullptr, false);
}

// Compact dump for trace lines; invalid UTF-8 in strings is replaced instead of throwing, so
// tracing cannot abort a call.
std::string traceText(const nlohmann::json& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Timer period while the window is awaited or a failure is pending; once the window is embedded
// the timer slows to watchingBrowserMillis.
constexpr int waitingForWindowMillis = 20;
constexpr int watchingBrowserMillis = 100;

}  // namespace

juce::var jsonToVar(const nlohmann::json& value)
{
    // A discarded value (a failed parse) maps to a void var like null; binary values also end as
    // void below.
    switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
        return {};
    case nlohmann::json::value_t::boolean:
        return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: {
        // Integers pass through double and take the smallest var type that holds them: 5 gives int
        // 5, 3000000000 gives int64, and values beyond about ±9.2e18 stay double.
        const auto number = value.get<double>();
        if (number >= -2147483648.0 && number <= 2147483647.0)
            return static_cast<int>(number);
        if (number >= -9.2e18 && number <= 9.2e18)
            return static_cast<juce::int64>(number);
        return number;
    }
    case nlohmann::json::value_t::number_float:
        return value.get<double>();
    case nlohmann::json::value_t::string:
        return juce::String::fromUTF8(value.get_ref<const std::string&>().c_str());
    case nlohmann::json::value_t::array: {
        juce::Array<juce::var> items;
        for (const auto& item : value)
            items.add(jsonToVar(item));
        return items;
    }
    case nlohmann::json::value_t::object: {
        // The var takes the DynamicObject by reference count, so it is not deleted here.
        auto* object = new juce::DynamicObject();
        for (const auto& [key, item] : value.items())
            object->setProperty(juce::Identifier(juce::String::fromUTF8(key.c_str())), jsonToVar(item));
        return juce::var(object);
    }
    case nlohmann::json::value_t::binary:
        break;
    }
    return {};
}

CustomWebBrowserComponent::Options& CustomWebBrowserComponent::Options::withResourceProvider(web::ResourceProvider provider)
{
    resourceProvider = std::move(provider);
    return *this;
}

CustomWebBrowserComponent::Options& CustomWebBrowserComponent::Options::withInitialisationData(const juce::String& name,
                                                                                               const juce::String& value)
{
    initialisationData.emplace_back(name, value);
    return *this;
}

CustomWebBrowserComponent::Options& CustomWebBrowserComponent::Options::withNativeFunction(const juce::Identifier& name,
                                                                                           NativeFunction function)
{
    nativeFunctions.emplace_back(name, std::move(function));
    return *this;
}

// The native functions are copied because page messages are matched against them by name long
// after Options is gone.
CustomWebBrowserComponent::CustomWebBrowserComponent(const Options& options) : nativeFunctions(options.nativeFunctions)
{
    setOpaque(false);
    web::PageBridgeOptions bridgeOptions;
    bridgeOptions.resourceProvider = options.resourceProvider;
    for (const auto& [name, value] : options.initialisationData)
        bridgeOptions.initialisationData[name.toStdString()] = value.toStdString();
    for (const auto& function : nativeFunctions)
        bridgeOptions.nativeFunctionNames.push_back(function.first.toString().toStdString());
    // Each message crosses to the message thread; the server thread never waits for it.
    bridgeOptions.messageHandler = [this, flag = alive](const std::string& eventId, const nlohmann::json& payload) {
        // The flag is copied into the posted call, so it outlives this component; a message that
        // arrives after destruction sees false and is dropped instead of touching a deleted view.
        juce::MessageManager::callAsync([this, flag, eventId, payload] {
            if (flag->load())
                handlePageMessage(eventId, payload);
        });
    };
    if (isEditorTraceOn())
        bridgeOptions.requestObserver = [](const std::string& method, const std::string& path, int status) {
            traceEditor("request " + method + " /" + path + " " + std::to_string(status));
        };
    bridge = std::make_unique<web::PageBridge>(std::move(bridgeOptions));
    // A bridge that cannot start is dropped; goToURL then fails with a message, and
    // getResourceRoot and emitEventIfBrowserIsVisible do nothing.
    if (!bridge->start())
        bridge.reset();
}

CustomWebBrowserComponent::~CustomWebBrowserComponent()
{
    // Cleared first so page messages still queued for the message thread are ignored, and the
    // timer stops before the browser it reads from is stopped.
    alive->store(false);
    stopTimer();
    // The embedding lets go of the browser's window before the browser ends.
    embedded.reset();
    browser.stop();
    if (bridge)
        bridge->stop();
}

juce::File CustomWebBrowserComponent::findBrowserProgram()
{
    // dladdr on one of this module's own functions names the file it was loaded from, so the
    // browser is looked for beside the plug-in library, not the host executable; a failed lookup
    // gives an empty File, which goToURL reports as a missing program.
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&CustomWebBrowserComponent::findBrowserProgram), &info) == 0
        || info.dli_fname == nullptr)
        return {};
    // A relative module path is resolved against the working directory; an absolute one is kept as
    // it is.
    const auto module = juce::File::getCurrentWorkingDirectory().getChildFile(juce::String::fromUTF8(info.dli_fname));
    return module.getSiblingFile(browserProgramName);
}

void CustomWebBrowserComponent::goToURL(const juce::String& url)
{
    // Once a failure is recorded or the message is shown, further addresses are ignored so the
    // message stays in place.
    if (unavailable || failure.isNotEmpty())
        return;
    if (bridge == nullptr || url.isEmpty()) {
        fail("the page bridge could not start");
        return;
    }
    // A pid of 0 means the browser was never started; a browser that has exited is started again.
    if (browser.getPid() == 0 || !browser.isRunning()) {
        const auto program = findBrowserProgram();
        if (!program.existsAsFile()) {
            fail("no browser program at " + program.getFullPathName());
            return;
        }
        const auto path = program.getFullPathName().toStdString();
        // The browser gets its own path as argv[0] and this process's pid as its single argument.
        if (!browser.start(path, {path, std::to_string(getpid())})) {
            fail(browser.getError());
            return;
        }
        traceEditor("browser " + std::to_string(browser.getPid()));
        // The timer measures browserStartMillis from this moment while no window has been
        // reported.
        browserStartedAt = juce::Time::getMillisecondCounter();
        startTimer(waitingForWindowMillis);
    }
    // The address (with its token) goes over the channel, never on a command line others can read.
    // What the channel does not take at once follows from the timer.
    if (!browser.send("load " + url.toStdString() + "\n"))
        fail("the browser does not accept commands");
}

void CustomWebBrowserComponent::fail(const juce::String& reason)
{
    // Shown from the timer, once whoever is building the editor has set its bounds.
    failure = reason;
    startTimer(waitingForWindowMillis);
}

void CustomWebBrowserComponent::timerCallback()
{
    // A failure recorded by fail takes precedence over everything else on the next tick.
    if (failure.isNotEmpty()) {
        showUnavailable(failure);
        return;
    }
    // Reports are drained before the liveness checks, so a window line that arrived just before
    // the browser exited is still handled.
    for (const auto& line : browser.readLines())
        handleBrowserReport(line);
    if (unavailable)
        return;
    if (embedded == nullptr) {
        if (browser.reportsEnded() || !browser.isRunning())
            showUnavailable("the browser ended before showing its window");
        else if (juce::Time::getMillisecondCounter() - browserStartedAt > static_cast<juce::uint32>(browserStartMillis))
            showUnavailable("the browser did not show its window in time");
    } else if (!browser.isRunning()) {
        showUnavailable("the browser ended");
    }
    // What the channel has not yet taken of the commands follows, without waiting.
    if (!unavailable && !browser.flush())
        showUnavailable("the browser does not accept commands");
}

void CustomWebBrowserComponent::handleBrowserReport(const std::string& line)
{
    static const std::string window = "window ";
    static const std::string loaded = "loaded ";
    // Only the first window report is embedded; later ones, and any after the view became
    // unavailable, are ignored.
    if (line.compare(0, window.size(), window) == 0 && embedded == nullptr && !unavailable) {
        // strtoul gives 0 when no digits follow "window ", and 0 is no usable window id, so such a
        // line is skipped and the timer keeps waiting.
        const auto id = std::strtoul(line.c_str() + window.size(), nullptr, 10);
        if (id == 0)
            return;
        embedded = std::make_unique<juce::XEmbedComponent>(id, true, false);
        addAndMakeVisible(*embedded);
        // Called directly so the new child takes this view's current size at once, without waiting
        // for another setBounds.
        resized();
        // From here on the timer only watches the browser, so it runs less often.
        startTimer(watchingBrowserMillis);
    } else if (line.compare(0, loaded.size(), loaded) == 0) {
        // The rest of the line is passed on as the loaded address; the base implementation just
        // makes this view visible.
        pageFinishedLoading(juce::String::fromUTF8(line.c_str() + loaded.size()));
    }
}

void CustomWebBrowserComponent::showUnavailable(const juce::String& reason)
{
    traceEditor("unavailable " + reason.toStdString());
    // Set before anything else so a later goToURL or handleBrowserReport does nothing more.
    unavailable = true;
    stopTimer();
    embedded.reset();
    browser.stop();
    // The message needs room even before the page would have asked for it.
    if (auto* parent = getParentComponent())
        setBounds(parent->getLocalBounds());
    repaint();
}

void CustomWebBrowserComponent::resized()
{
    // An X window cannot be 0 wide or high.
    if (embedded != nullptr)
        embedded->setBounds(0, 0, juce::jmax(1, getWidth()), juce::jmax(1, getHeight()));
}

void CustomWebBrowserComponent::paint(juce::Graphics& g)
{
    // While the page is shown this view is non-opaque and paints nothing; the embedded window
    // covers it.
    if (!unavailable)
        return;
    g.fillAll(juce::Colour(0xff1f2123));
    g.setColour(juce::Colours::white.withAlpha(0.8f));
    g.setFont(15.0f);
    // Up to three lines, shrunk as needed, inside a 20-pixel margin.
    g.drawFittedText(unavailableText, getLocalBounds().reduced(20), juce::Justification::centred, 3);
}

juce::String CustomWebBrowserComponent::getResourceRoot() const
{
    if (!bridge)
        return {};
    // The bridge root is taken to end in "/", which is dropped before the suffix is appended.
    return juce::String(bridge->getRoot()).dropLastCharacters(1) + resourceRootSuffix;
}

juce::String CustomWebBrowserComponent::getResourcePath(const juce::String& url)
{
    return juce::String(editor::getResourcePath(url.toStdString()));
}

void CustomWebBrowserComponent::emitEventIfBrowserIsVisible(const juce::Identifier& eventId, const juce::var& payload)
{
    // Events for a hidden view are dropped, not queued; the view becomes visible when the page
    // reports it has loaded.
    if (!bridge || !isVisible())
        return;
    const auto json = toJson(payload);
    const bool sent = bridge->emitEvent(eventId.toString().toStdString(), json);
    // Every event except "juce::draw" is traced together with whether the bridge queued or dropped
    // it.
    if (eventId.toString() != "juce::draw")
        traceEditor("event " + eventId.toString().toStdString() + " " + traceText(json) + (sent ? " queued" : " dropped"));
}

void CustomWebBrowserComponent::pageFinishedLoading(const juce::String&) { setVisible(true); }

void CustomWebBrowserComponent::handlePageMessage(const std::string& eventId, const nlohmann::json& payload)
{
    // Only invoke messages are handled: an object with a string "name", an array "params" and an
    // integer "resultId"; anything else is ignored and the page's call gets no answer.
    if (eventId != "__juce__invoke" || !payload.is_object())
        return;
    const auto name = payload.find("name");
    const auto params = payload.find("params");
    const auto resultId = payload.find("resultId");
    if (name == payload.end() || !name->is_string() || params == payload.end() || !params->is_array()
        || resultId == payload.end() || !resultId->is_number_integer())
        return;
    // The first native function registered under the name handles the call; with no match nothing
    // is answered.
    for (const auto& [functionName, function] : nativeFunctions) {
        if (functionName.toString().toStdString() != name->get<std::string>())
            continue;
        traceEditor("call " + name->get<std::string>() + " " + traceText(*params));
        juce::Array<juce::var> arguments;
        for (const auto& parameter : *params)
            arguments.add(jsonToVar(parameter));
        const auto promiseId = resultId->get<std::int64_t>();
        // The completion may run after this view is gone, so it holds a SafePointer, not this.
        juce::Component::SafePointer<CustomWebBrowserComponent> self(this);
        // The function may finish later and on any thread; the answer is only emitted from the
        // message thread, posted there when needed.
        function(arguments, [self, promiseId, functionName = functionName](juce::var result) {
            auto complete = [self, promiseId, functionName, result] {
                traceEditor("answer " + functionName.toString().toStdString() + " " + traceText(toJson(result)));
                // The answer is traced even when the view has gone, but sent only to a view that
                // still exists.
                if (self == nullptr)
                    return;
                auto* answer = new juce::DynamicObject();
                // The page matches the answer to its pending call by promiseId, which is the
                // resultId it sent.
                answer->setProperty("promiseId", static_cast<juce::int64>(promiseId));
                answer->setProperty("result", result);
                self->emitEventIfBrowserIsVisible("__juce__complete", juce::var(answer));
            };
            if (juce::MessageManager::getInstance()->isThisTheMessageThread())
                complete();
            else
                juce::MessageManager::callAsync(complete);
        });
        return;
    }
}
