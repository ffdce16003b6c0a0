#pragma once

// The editor's web view: JUCE 7's WebBrowserComponent (WebKitGTK on Linux) showing the packed page
// through the loopback page bridge, which gives the page JUCE 8's backend (initialisation data,
// native functions, events, resource provider). Navigation away from the bridge is refused.

#include "platform/web/PageBridge.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

class CustomWebBrowserComponent : public juce::WebBrowserComponent {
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

    explicit CustomWebBrowserComponent(const Options& options);
    ~CustomWebBrowserComponent() override;

    // The bridge's address (without its trailing "/") followed by resourceRootSuffix; "" when the
    // bridge could not start.
    juce::String getResourceRoot() const;
    // The text after the first "/", "" mapped to "index.html".
    static juce::String getResourcePath(const juce::String& url);

    // Sends the event to the page while this view is visible (and the page listens); else drops it.
    void emitEventIfBrowserIsVisible(const juce::Identifier& eventId, const juce::var& payload);

    void pageFinishedLoading(const juce::String& url) override;
    bool pageAboutToLoad(const juce::String& newURL) override;
    void newWindowAttemptingToLoad(const juce::String& newURL) override;

    juce::String resourceRootSuffix;

private:
    void handlePageMessage(const std::string& eventId, const nlohmann::json& payload);

    std::vector<std::pair<juce::Identifier, NativeFunction>> nativeFunctions;
    std::unique_ptr<web::PageBridge> bridge;
    // Shared with messages on their way to the message thread; cleared when this view goes.
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(CustomWebBrowserComponent)
};
