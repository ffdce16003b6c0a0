#pragma once

// The editor's web view. The page is served by the loopback page bridge, which gives it JUCE 8's
// backend (initialisation data, native functions, events, resource provider). The browser that
// shows it is our own program "sonivale-webview", found next to the module that holds this code
// and started with exec (never a copy of the host process); its X window is embedded here with
// the XEmbed protocol. The host's thread never waits on it: its reports are read by a timer without
// blocking, and when its window has not arrived within browserStartMillis, or the browser ends,
// a plain message takes the page's place. Destroying the view ends and reaps the browser.

#include "platform/os/ChildProcess.h"
#include "platform/web/PageBridge.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

// The page's JSON value as the native functions receive it: strings, numbers, booleans, null,
// arrays and objects at any depth, the top level included.
juce::var jsonToVar(const nlohmann::json& value);

class CustomWebBrowserComponent : public juce::Component, private juce::Timer {
public:
    using NativeFunctionCompletion = std::function<void(juce::var)>;
    using NativeFunction = std::function<void(const juce::Array<juce::var>&, NativeFunctionCompletion)>;

    struct Options {
        web::ResourceProvider resourceProvider;
        std::vector<std::pair<juce::String, juce::String>> initialisationData;
        std::vector<std::pair<juce::Identifier, NativeFunction>> nativeFunctions;

        Options& withResourceProvider(web::ResourceProvider provider);
        Options& withInitialisationData(const juce::String& name, const juce::String& value);
        Options& withNativeFunction(const juce::Identifier& name, NativeFunction function);
    };

    static constexpr const char* browserProgramName = "sonivale-webview";
    static constexpr int browserStartMillis = 5000;
    static constexpr const char* unavailableText =
        "The Sonivale Vevoved panel could not be shown.\nIts controls remain available as the host's parameters.";

    explicit CustomWebBrowserComponent(const Options& options);
    ~CustomWebBrowserComponent() override;

    // Shows the address, starting the browser first when it is not running; only addresses under
    // the first one given are ever shown.
    void goToURL(const juce::String& url);

    // The bridge's address (without its trailing "/") followed by resourceRootSuffix; "" when the
    // bridge could not start.
    juce::String getResourceRoot() const;
    // The text after the first "/", "" mapped to "index.html".
    static juce::String getResourcePath(const juce::String& url);

    // Sends the event to the page while this view is visible (and the page listens); else drops it.
    void emitEventIfBrowserIsVisible(const juce::Identifier& eventId, const juce::var& payload);

    virtual void pageFinishedLoading(const juce::String& url);

    // The browser program beside the module (plug-in library or executable) holding this code.
    static juce::File findBrowserProgram();

    // True once the plain message has taken the page's place.
    bool isShowingUnavailableMessage() const { return unavailable; }

    void resized() override;
    void paint(juce::Graphics& g) override;

    juce::String resourceRootSuffix;

private:
    void timerCallback() override;
    void handleBrowserReport(const std::string& line);
    void fail(const juce::String& reason);
    void showUnavailable(const juce::String& reason);
    void handlePageMessage(const std::string& eventId, const nlohmann::json& payload);

    std::vector<std::pair<juce::Identifier, NativeFunction>> nativeFunctions;
    std::unique_ptr<web::PageBridge> bridge;
    os::ChildProcess browser;
    std::unique_ptr<juce::XEmbedComponent> embedded;
    juce::uint32 browserStartedAt = 0;
    bool unavailable = false;
    juce::String failure;
    // Shared with messages on their way to the message thread; cleared when this view goes.
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(CustomWebBrowserComponent)
};
