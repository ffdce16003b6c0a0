#include "plugin/CustomWebBrowserComponent.h"

#include "plugin/EditorText.h"

namespace {

nlohmann::json toJson(const juce::var& value) {
    return nlohmann::json::parse(juce::JSON::toString(value, true).toStdString(), nullptr, false);
}

juce::var toVar(const nlohmann::json& value) {
    return juce::JSON::parse(juce::String::fromUTF8(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str()));
}

}  // namespace

CustomWebBrowserComponent::Options& CustomWebBrowserComponent::Options::withResourceProvider(web::ResourceProvider provider) {
    resourceProvider = std::move(provider);
    return *this;
}

CustomWebBrowserComponent::Options& CustomWebBrowserComponent::Options::withInitialisationData(const juce::String& name,
                                                                                               const juce::String& value) {
    initialisationData.emplace_back(name, value);
    return *this;
}

CustomWebBrowserComponent::Options& CustomWebBrowserComponent::Options::withNativeFunction(const juce::Identifier& name,
                                                                                           NativeFunction function) {
    nativeFunctions.emplace_back(name, std::move(function));
    return *this;
}

CustomWebBrowserComponent::CustomWebBrowserComponent(const Options& options)
    : juce::WebBrowserComponent(juce::WebBrowserComponent::Options {}), nativeFunctions(options.nativeFunctions) {
    web::PageBridgeOptions bridgeOptions;
    bridgeOptions.resourceProvider = options.resourceProvider;
    for (const auto& [name, value] : options.initialisationData)
        bridgeOptions.initialisationData[name.toStdString()] = value.toStdString();
    for (const auto& function : nativeFunctions)
        bridgeOptions.nativeFunctionNames.push_back(function.first.toString().toStdString());
    // Each message crosses to the message thread; the server thread never waits for it.
    bridgeOptions.messageHandler = [this, flag = alive](const std::string& eventId, const nlohmann::json& payload) {
        juce::MessageManager::callAsync([this, flag, eventId, payload] {
            if (flag->load())
                handlePageMessage(eventId, payload);
        });
    };
    bridge = std::make_unique<web::PageBridge>(std::move(bridgeOptions));
    if (!bridge->start())
        bridge.reset();
}

CustomWebBrowserComponent::~CustomWebBrowserComponent() {
    alive->store(false);
    if (bridge)
        bridge->stop();
}

juce::String CustomWebBrowserComponent::getResourceRoot() const {
    if (!bridge)
        return {};
    return juce::String(bridge->getRoot()).dropLastCharacters(1) + resourceRootSuffix;
}

juce::String CustomWebBrowserComponent::getResourcePath(const juce::String& url) {
    return juce::String(editor::getResourcePath(url.toStdString()));
}

void CustomWebBrowserComponent::emitEventIfBrowserIsVisible(const juce::Identifier& eventId, const juce::var& payload) {
    if (bridge && isVisible())
        bridge->emitEvent(eventId.toString().toStdString(), toJson(payload));
}

void CustomWebBrowserComponent::pageFinishedLoading(const juce::String&) { setVisible(true); }

bool CustomWebBrowserComponent::pageAboutToLoad(const juce::String& newURL) {
    const auto root = getResourceRoot();
    return newURL == "about:blank" || (root.isNotEmpty() && newURL.startsWith(root));
}

void CustomWebBrowserComponent::newWindowAttemptingToLoad(const juce::String&) {}

void CustomWebBrowserComponent::handlePageMessage(const std::string& eventId, const nlohmann::json& payload) {
    if (eventId != "__juce__invoke" || !payload.is_object())
        return;
    const auto name = payload.find("name");
    const auto params = payload.find("params");
    const auto resultId = payload.find("resultId");
    if (name == payload.end() || !name->is_string() || params == payload.end() || !params->is_array()
        || resultId == payload.end() || !resultId->is_number_integer())
        return;
    for (const auto& [functionName, function] : nativeFunctions) {
        if (functionName.toString().toStdString() != name->get<std::string>())
            continue;
        juce::Array<juce::var> arguments;
        for (const auto& parameter : *params)
            arguments.add(toVar(parameter));
        const auto promiseId = resultId->get<std::int64_t>();
        juce::Component::SafePointer<CustomWebBrowserComponent> self(this);
        function(arguments, [self, promiseId](juce::var result) {
            auto complete = [self, promiseId, result] {
                if (self == nullptr)
                    return;
                auto* answer = new juce::DynamicObject();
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
