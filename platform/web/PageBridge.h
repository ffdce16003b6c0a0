#pragma once

// The page bridge: gives a web page shown by a plain web view (JUCE 7's WebKitGTK view on Linux) the
// same `window.__JUCE__` backend as JUCE 8's native integration. An HTTP server on 127.0.0.1 with a
// random port and a random token in every path serves the page's files (through a resource
// callback) and a generated bridge script; the page posts its messages (native-function calls) as
// JSON and receives events as Server-Sent Events. Requests without the token, with a foreign Host or
// Origin, or over the size limits get nothing. No JUCE here.

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace web {

// One page file: its bytes and MIME type ("" is sent as application/octet-stream).
struct Resource {
    std::vector<std::byte> data;
    std::string mimeType;
};

// Answers a path with a leading "/" ("/", "/css/style.css", "/level.json"); nullopt means not found.
// Called on a server thread.
using ResourceProvider = std::function<std::optional<Resource>(const std::string& path)>;

// Receives each message the page posts ({eventId, payload}), in order, on a server thread. It must
// not wait for the thread that calls stop().
using MessageHandler = std::function<void(const std::string& eventId, const nlohmann::json& payload)>;

struct PageBridgeOptions {
    ResourceProvider resourceProvider;
    MessageHandler messageHandler;
    // Keys and values of `window.__JUCE__.initialisationData`; each value becomes a one-element
    // array, as in JUCE 8. The bridge adds "__juce__platform", "__juce__functions" and
    // "__juce__registeredGlobalEventIds".
    nlohmann::json initialisationData = nlohmann::json::object();
    std::vector<std::string> nativeFunctionNames;
    // Told of every answered request (method, path after the token or "" without it, status), on a
    // server thread; for tracing.
    std::function<void(const std::string& method, const std::string& path, int status)> requestObserver;
};

class PageBridge {
public:
    static constexpr std::size_t maxBodyBytes = 64 * 1024;
    static constexpr std::size_t maxMessagesPerPost = 64;
    static constexpr std::size_t maxQueuedEvents = 256;

    explicit PageBridge(PageBridgeOptions options);
    ~PageBridge();  // stop()

    PageBridge(const PageBridge&) = delete;
    PageBridge& operator=(const PageBridge&) = delete;

    // Binds 127.0.0.1 on a free port and starts serving; false when no port could be bound.
    bool start();
    // Ends the event stream, closes the server and joins its threads; safe to call more than once.
    void stop();

    // "http://127.0.0.1:<port>/<token>/", or "" before start().
    std::string getRoot() const;
    int getPort() const { return port; }
    const std::string& getToken() const { return token; }

    // Queues an event for the page's event stream; thread-safe. Dropped (false) while no stream is
    // connected. When the queue is full, a queued "juce::draw" makes room, or else the new event is
    // dropped.
    bool emitEvent(const std::string& eventId, const nlohmann::json& payload);
    bool isStreamConnected() const;

    // The generated script that defines `window.__JUCE__` (served at <root>__juce__/bridge.js).
    std::string buildBridgeScript() const;

    void installRoutes();
    std::optional<std::string> pathAfterToken(const std::string& path) const;

    PageBridgeOptions options;
    std::string token;
    int port = 0;
    std::unique_ptr<httplib::Server> server;
    std::thread listener;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> queue;  // serialised {eventId, payload}
    std::uint64_t streamGeneration = 0;
    bool streamConnected = false;
    bool stopping = false;
};

}  // namespace web
