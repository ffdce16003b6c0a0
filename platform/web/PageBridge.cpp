/*
 * Serves a page and a generated bridge script over a loopback HTTP server whose every path begins
 * with a random token, and carries JSON events both ways. start() builds the server, installs the
 * routes and runs the listener thread. A pre-routing handler answers requests without the token,
 * with another Host, or with a bad method, Origin or Content-Type before any GET or POST route
 * runs. Events from emitEvent go into a mutex-guarded queue that the current event stream drains,
 * and each new stream connection bumps a generation counter so an older stream sees the change and
 * ends. stop() sets stopping, wakes every waiting stream, stops the server and joins the listener,
 * in that order.
 */
#include "platform/web/PageBridge.h"

#include <httplib.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

namespace web {

namespace {

// Paths are relative to the token root; the generated script builds the same event and message
// URLs from its root, so these strings must match it.
constexpr const char* bridgePath = "__juce__/bridge.js";
constexpr const char* eventsPath = "__juce__/events";
constexpr const char* messagesPath = "__juce__/messages";
// A stream that waits this long without an event sends a comment line instead, which keeps an idle
// connection open and makes a write to a vanished reader fail.
constexpr auto keepAliveInterval = std::chrono::seconds(15);

// Fills 32 bytes from getrandom, looping because a call may return fewer bytes or -1 (which just
// retries), then hex-encodes them, so the token is always 64 lowercase hex characters.
std::string makeToken()
{
    unsigned char bytes[32]{};
    std::size_t filled = 0;
    while (filled < sizeof(bytes)) {
        const auto got = getrandom(bytes + filled, sizeof(bytes) - filled, 0);
        if (got > 0)
            filled += static_cast<std::size_t>(got);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char b : bytes) {
        // High nibble first: the byte 0xa7 becomes "a7".
        text += digits[b >> 4];
        text += digits[b & 0xf];
    }
    return text;
}

// Compares in time that depends only on the lengths, so the token cannot be guessed byte by byte.
bool sameText(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    // OR-ing every XOR leaves a non-zero result if any byte differs, and the loop never leaves
    // early.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

std::string toJson(const nlohmann::json& value)
{
    // Compact output (indent -1, no ASCII escaping); invalid UTF-8 in a string is replaced instead
    // of throwing, so a bad payload cannot abort emitEvent or the script build.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The prefix must be lowercase because only the text side is lowered; false when the text ends
// before at + length.
bool startsWithIgnoringCase(const std::string& text, std::size_t at, const char* prefix)
{
    const auto length = std::strlen(prefix);
    if (text.size() < at + length)
        return false;
    for (std::size_t i = 0; i < length; ++i)
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != prefix[i])
            return false;
    return true;
}

// Puts the bridge script first in an HTML page: right after its <head> tag, or at the start.
std::string withBridgeScript(std::string html, const std::string& scriptUrl)
{
    const auto tag = "<script src=\"" + scriptUrl + "\"></script>";
    // Tries each '<' in turn; "<header" is passed over because the character after "<head" must be
    // '>', whitespace or the end of the text.
    for (std::size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
        if (startsWithIgnoringCase(html, at, "<head")
            && (at + 5 == html.size() || html[at + 5] == '>' || std::isspace(static_cast<unsigned char>(html[at + 5])))) {
            const auto end = html.find('>', at);
            // The tag goes right after the closing '>', so "<head lang=x>" becomes "<head
            // lang=x><script src=...></script>". A "<head" with no '>' after it ends the search
            // and the tag is prepended instead.
            if (end != std::string::npos)
                return html.insert(end + 1, tag);
            break;
        }
    }
    return tag + html;
}

}  // namespace

PageBridge::PageBridge(PageBridgeOptions bridgeOptions)
    : options(std::move(bridgeOptions)), token(makeToken()) {}

// Stopping here ends the listener thread and stream callbacks, which capture this, before the
// members they use are destroyed.
PageBridge::~PageBridge() { stop(); }

std::string PageBridge::getRoot() const
{
    // port stays 0 until a bind succeeds and returns to 0 when it fails, so an empty root means
    // the bridge is not serving.
    if (port == 0)
        return {};
    return "http://127.0.0.1:" + std::to_string(port) + "/" + token + "/";
}

bool PageBridge::start()
{
    // A repeated call reports the earlier outcome without binding again.
    if (server)
        return port != 0;
    server = std::make_unique<httplib::Server>();
    // Bodies above maxBodyBytes are refused before the POST route sees them; the short timeouts
    // bound how long a client holds a thread, and each open event stream occupies one of the 8
    // pool threads while it waits.
    server->set_payload_max_length(maxBodyBytes);
    server->set_keep_alive_timeout(2);
    server->set_read_timeout(5, 0);
    server->set_write_timeout(5, 0);
    server->new_task_queue = [] { return new httplib::ThreadPool(8); };
    installRoutes();
    if (options.requestObserver)
        server->set_logger([this](const httplib::Request& request, const httplib::Response& response) {
            // The observer gets "" for a path without a valid token, so the token itself is never
            // passed on.
            options.requestObserver(request.method, pathAfterToken(request.path).value_or(""), response.status);
        });
    // Port 0 or below means no bind; the server is dropped so a later start() builds a new one.
    port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        port = 0;
        server.reset();
        return false;
    }
    // The accept loop runs here until stop(); its lambda captures this, which stop() covers by
    // joining the thread.
    listener = std::thread([this] { server->listen_after_bind(); });
    // The server ignores stop() until it runs, so stop() must not come earlier.
    for (int i = 0; i < 5000 && !server->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void PageBridge::stop()
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        // stopping is set under the mutex before the wakeup so every waiting stream's predicate
        // sees it and returns false; it is never cleared, so emitEvent and new streams stay
        // refused afterwards.
        stopping = true;
        streamConnected = false;
        queue.clear();
    }
    changed.notify_all();
    if (server)
        server->stop();
    // After the first stop the listener is no longer joinable, so a repeated call only sets the
    // flags and stops the server again.
    if (listener.joinable())
        listener.join();
}

bool PageBridge::isStreamConnected() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return streamConnected;
}

bool PageBridge::emitEvent(const std::string& eventId, const nlohmann::json& payload)
{
    // Serialised before locking so the mutex covers only queue work. nlohmann::json objects keep
    // keys sorted, so the text always starts with {"eventId":, which the draw lookup below
    // matches.
    auto text = toJson({{"eventId", eventId}, {"payload", payload}});
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!streamConnected || stopping)
            return false;
        // With 256 events queued, the oldest queued "juce::draw" is removed to make room; only
        // when none is queued is the new event refused.
        if (queue.size() >= maxQueuedEvents) {
            const auto draw = std::find_if(queue.begin(), queue.end(), [](const std::string& queued) {
                return queued.rfind("{\"eventId\":\"juce::draw\"", 0) == 0;
            });
            if (draw == queue.end())
                return false;
            queue.erase(draw);
        }
        queue.push_back(std::move(text));
    }
    changed.notify_all();
    return true;
}

std::optional<std::string> PageBridge::pathAfterToken(const std::string& path) const
{
    // Expects "/" + token + "/": with a 64-character token that is 66 characters, and whatever
    // follows is returned, "" for the root itself.
    const auto prefixLength = token.size() + 2;
    if (path.size() < prefixLength || path[0] != '/' || path[prefixLength - 1] != '/')
        return std::nullopt;
    // sameText keeps the time taken independent of how many leading characters match.
    if (!sameText(path.substr(1, token.size()), token))
        return std::nullopt;
    return path.substr(prefixLength);
}

void PageBridge::installRoutes()
{
    server->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        const auto origin = "127.0.0.1:" + std::to_string(port);
        const bool known = pathAfterToken(request.path).has_value() && request.get_header_value("Host") == origin;
        if (!known) {
            response.status = 404;
            return httplib::Server::HandlerResponse::Handled;
        }
        if (request.method != "GET" && request.method != "POST") {
            response.status = 405;
            return httplib::Server::HandlerResponse::Handled;
        }
        if (request.method == "POST"
            && (request.get_header_value("Origin") != "http://" + origin
                || request.get_header_value("Content-Type").rfind("application/json", 0) != 0)) {
            response.status = 403;
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    server->set_post_routing_handler([](const httplib::Request&, httplib::Response& response) {
        response.set_header("Cache-Control", "no-store");
        response.set_header("Referrer-Policy", "no-referrer");
        response.set_header("X-Content-Type-Options", "nosniff");
        // Scripts, styles and connections are limited to the page's own origin (plus inline styles
        // and data: images); the injected bridge script passes because it is served from that
        // origin.
        response.set_header("Content-Security-Policy",
                            "default-src 'self'; script-src 'self'; connect-src 'self'; img-src 'self' data:; "
                            "style-src 'self' 'unsafe-inline'; frame-ancestors 'none'");
    });

    server->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
        const auto path = pathAfterToken(request.path).value_or("");
        if (path == bridgePath) {
            response.set_content(buildBridgeScript(), "text/javascript");
            return;
        }
        if (path == eventsPath) {
            // Every connection takes a new generation; clearing the queue means events meant for
            // an earlier page are not replayed to this one.
            std::uint64_t generation = 0;
            {
                const std::lock_guard<std::mutex> lock(mutex);
                generation = ++streamGeneration;
                streamConnected = !stopping;
                queue.clear();
            }
            changed.notify_all();  // a stream this one replaces ends
            response.set_header("Cache-Control", "no-store");
            response.set_chunked_content_provider(
                "text/event-stream",
                [this, generation](std::size_t, httplib::DataSink& sink) {
                    std::unique_lock<std::mutex> lock(mutex);
                    const bool woken = changed.wait_for(lock, keepAliveInterval, [&] {
                        return stopping || generation != streamGeneration || !queue.empty();
                    });
                    if (stopping || generation != streamGeneration)
                        return false;
                    std::string text;
                    // A timed-out wait sends only an SSE comment, which the browser ignores;
                    // otherwise all queued events go out in one write as "data: {...}\n\n"
                    // records.
                    if (!woken)
                        text = ": keep-alive\n\n";
                    while (!queue.empty()) {
                        text += "data: " + queue.front() + "\n\n";
                        queue.pop_front();
                    }
                    // Unlocked before writing so a slow socket does not hold up emitEvent; a
                    // failed write returns false and the stream ends.
                    lock.unlock();
                    return sink.is_writable() && sink.write(text.data(), text.size());
                },
                [this, generation](bool) {
                    const std::lock_guard<std::mutex> lock(mutex);
                    if (generation == streamGeneration)
                        streamConnected = false;
                });
            return;
        }
        if (!options.resourceProvider) {
            response.status = 404;
            return;
        }
        // The provider gets the path with a leading "/", so the bare root "" becomes "/".
        auto resource = options.resourceProvider("/" + path);
        if (!resource) {
            response.status = 404;
            return;
        }
        std::string body(reinterpret_cast<const char*>(resource->data.data()), resource->data.size());
        // The injected tag points at the token-prefixed script path, so the page's own request for
        // it passes the pre-routing check.
        if (resource->mimeType == "text/html")
            body = withBridgeScript(std::move(body), "/" + token + "/" + bridgePath);
        response.body = std::move(body);
        // A file without a type goes as plain bytes (the server would otherwise call it text).
        response.set_header("Content-Type", resource->mimeType.empty() ? "application/octet-stream" : resource->mimeType);
    });

    server->Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
        if (pathAfterToken(request.path).value_or("") != messagesPath) {
            response.status = 404;
            return;
        }
        // Parsing without exceptions turns invalid JSON into a discarded value, which is neither
        // object nor array and so gets 400; a single object is wrapped into a one-element array.
        auto messages = nlohmann::json::parse(request.body, nullptr, false);
        if (messages.is_object())
            messages = nlohmann::json::array({std::move(messages)});
        if (!messages.is_array() || messages.size() > maxMessagesPerPost) {
            response.status = 400;
            return;
        }
        // Entries without a string eventId are skipped; the rest reach the handler in array order,
        // with a null payload when none is given, and the reply is 204 even with no handler set.
        for (const auto& message : messages) {
            if (!message.is_object() || !message.contains("eventId") || !message["eventId"].is_string())
                continue;
            if (options.messageHandler)
                options.messageHandler(message["eventId"].get<std::string>(),
                                       message.contains("payload") ? message["payload"] : nlohmann::json());
        }
        response.status = 204;
    });
}

std::string PageBridge::buildBridgeScript() const
{
    // The bridge's own keys are assigned after this loop, so they replace user keys of the same
    // name.
    auto data = nlohmann::json::object();
    for (const auto& [key, value] : options.initialisationData.items())
        data[key] = nlohmann::json::array({value});
    data["__juce__platform"] = nlohmann::json::array({"linux"});
    data["__juce__functions"] = options.nativeFunctionNames;
    data["__juce__registeredGlobalEventIds"] = nlohmann::json::array({"__juce__invoke"});
    data["__juce__sliders"] = nlohmann::json::array();
    data["__juce__toggles"] = nlohmann::json::array();
    data["__juce__comboBoxes"] = nlohmann::json::array();

    // toJson turns root and data into JavaScript literals. The script queues posts in outbox and
    // sends them only while the event stream is open, one request at a time and at most 64 per
    // POST, matching maxMessagesPerPost; each incoming event's payload is stringified again and
    // handed to the listeners registered for its eventId.
    return "(function () {\n"
           "\"use strict\";\n"
           "const root = "
           + toJson(getRoot()) + ";\n"
                                 "const initialisationData = "
           + toJson(data) + ";\n"
                            R"JS(class Backend {
  constructor() { this.listeners = new Map(); this.nextId = 0; }
  addEventListener(eventId, fn) {
    if (!this.listeners.has(eventId)) this.listeners.set(eventId, new Map());
    const id = this.nextId++;
    this.listeners.get(eventId).set(id, fn);
    return [eventId, id];
  }
  removeEventListener([eventId, id]) {
    const listeners = this.listeners.get(eventId);
    if (listeners) listeners.delete(id);
  }
  emitEvent(eventId, object) {
    window.__JUCE__.postMessage(JSON.stringify({ eventId: eventId, payload: object }));
  }
  emitByBackend(eventId, text) {
    const listeners = this.listeners.get(eventId);
    if (!listeners) return;
    const object = JSON.parse(text);
    for (const fn of [...listeners.values()]) fn(object);
  }
}
const outbox = [];
let streamOpen = false;
let sending = false;
function flush() {
  if (!streamOpen || sending || outbox.length === 0) return;
  sending = true;
  const batch = outbox.splice(0, 64);
  fetch(root + "__juce__/messages", {
    method: "POST", headers: { "Content-Type": "application/json" }, body: "[" + batch.join(",") + "]"
  }).catch(() => {}).finally(() => { sending = false; flush(); });
}
window.__JUCE__ = {
  initialisationData: initialisationData,
  resourceProviderRoot: root,
  backend: new Backend(),
  postMessage: (text) => { outbox.push(text); flush(); }
};
const events = new EventSource(root + "__juce__/events");
events.onopen = () => { streamOpen = true; flush(); };
events.onerror = () => { streamOpen = false; };
events.onmessage = (message) => {
  let parsed;
  try { parsed = JSON.parse(message.data); } catch (e) { return; }
  if (parsed && typeof parsed.eventId === "string")
    window.__JUCE__.backend.emitByBackend(parsed.eventId, JSON.stringify(parsed.payload === undefined ? null : parsed.payload));
};
})();
)JS";
}

}  // namespace web
