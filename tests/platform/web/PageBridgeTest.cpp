/*
 * Starts a local page bridge for each test and talks to it over HTTP. One test checks which
 * requests it answers and with which status. Another checks that native calls posted to the
 * messages endpoint reach the handler and come back on the server-sent event stream. A third
 * checks that stop ends a connected stream promptly. The fixture's handler records every message
 * under a mutex and answers each invoke that carries a resultId by emitting a completion event, so
 * that reply depends on the stream being open.
 */
#include "platform/web/PageBridge.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Copies the text byte by byte into a resource; an empty mimeType lets the test see what type the
// bridge falls back to.
web::Resource textResource(const std::string& text, const std::string& mimeType)
{
    web::Resource resource;
    for (const char c : text)
        resource.data.push_back(static_cast<std::byte>(c));
    resource.mimeType = mimeType;
    return resource;
}

struct BridgeFixture : ::testing::Test {
    std::mutex receivedMutex;
    // Written by the message handler on a server thread and read by the test thread, so every
    // access takes receivedMutex.
    std::vector<std::pair<std::string, nlohmann::json>> received;
    std::unique_ptr<web::PageBridge> bridge;

    void SetUp() override
    {
        web::PageBridgeOptions options;
        // Only "/" and "/font/a.woff" exist; any other path gives no resource, which the case
        // table expects to come back as 404.
        options.resourceProvider = [](const std::string& path) -> std::optional<web::Resource> {
            if (path == "/")
                return textResource("<html><head><title>t</title></head><body></body></html>", "text/html");
            if (path == "/font/a.woff")
                return textResource("woff", "");
            return std::nullopt;
        };
        options.messageHandler = [this](const std::string& eventId, const nlohmann::json& payload) {
            {
                const std::lock_guard<std::mutex> lock(receivedMutex);
                received.emplace_back(eventId, payload);
            }
            // Answers the call on the event stream with the same id as the promise, which is the
            // round trip a page expects after an invoke.
            if (eventId == "__juce__invoke" && payload.contains("resultId"))
                bridge->emitEvent("__juce__complete", {{"promiseId", payload["resultId"]}, {"result", "true"}});
        };
        options.initialisationData = {{"productName", "Sonivale VEVOVED"}};
        options.nativeFunctionNames = {"setParamValue", "getPluginState"};
        bridge = std::make_unique<web::PageBridge>(std::move(options));
        // A bridge that fails to start fails SetUp, so no test body runs against it.
        ASSERT_TRUE(bridge->start());
    }

    // Messages must carry exactly this origin, with the bridge's own port, to be accepted.
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(bridge->getPort()); }
    // Every served path sits under the bridge's token followed by a slash; the token alone or a
    // wrong token gives 404.
    std::string prefix() const { return "/" + bridge->getToken() + "/"; }

    httplib::Client client() const
    {
        httplib::Client c("127.0.0.1", bridge->getPort());
        // A five-second read timeout keeps a hung server from blocking the test forever.
        c.set_read_timeout(5, 0);
        return c;
    }

    httplib::Result post(const std::string& body, httplib::Headers headers = {})
    {
        // Adds the bridge's own origin, which the messages endpoint requires; a caller's headers
        // cannot change it because emplace on a multimap adds a second entry rather than replacing
        // one.
        headers.emplace("Origin", origin());
        return client().Post((prefix() + "__juce__/messages").c_str(), headers, body, "application/json");
    }

    // Opens the event stream on a thread and collects what arrives until the server ends it.
    std::future<std::string> openEventStream()
    {
        auto future = std::async(std::launch::async, [this] {
            std::string collected;
            auto c = client();
            // Returning true keeps receiving, so the future only becomes ready once the server
            // ends the response, such as on stop.
            c.Get((prefix() + "__juce__/events").c_str(), [&](const char* data, std::size_t length) {
                collected.append(data, length);
                return true;
            });
            return collected;
        });
        // Polls for up to about two seconds until the bridge sees the stream, so events emitted
        // right after this call are not dropped.
        for (int i = 0; i < 200 && !bridge->isStreamConnected(); ++i)
            std::this_thread::sleep_for(10ms);
        return future;
    }
};

TEST_F(BridgeFixture, AnswersOnlyTokenPathsFromItsOwnOriginWithinLimits)
{
    const auto port = std::to_string(bridge->getPort());
    // A single invoke with resultId 0, so the handler's completion reply is emitted while no
    // stream is open and is dropped.
    const std::string invoke = R"([{"eventId":"__juce__invoke","payload":{"name":"x","params":[],"resultId":0}}])";
    std::string tooMany = "[";
    // Builds an array of 65 messages, one more than the case table lets through: it expects 400.
    for (int i = 0; i < 65; ++i)
        tooMany += std::string(i ? "," : "") + R"({"eventId":"e"})";
    tooMany += "]";

    struct Case {
        const char* what;
        std::string method, path;
        httplib::Headers headers;
        std::string body, contentType;
        int status;
    };
    // Each case is sent on a fresh client; the status alone decides the result, so a case needs no
    // other state.
    const std::vector<Case> cases{
        {"page", "GET", prefix(), {}, "", "", 200},
        {"font without type", "GET", prefix() + "font/a.woff", {}, "", "", 200},
        {"bridge script", "GET", prefix() + "__juce__/bridge.js", {}, "", "", 200},
        {"missing file", "GET", prefix() + "nope.js", {}, "", "", 404},
        {"no token", "GET", "/", {}, "", "", 404},
        {"no token, file", "GET", "/index.html", {}, "", "", 404},
        {"wrong token", "GET", "/" + std::string(64, '0') + "/", {}, "", "", 404},
        {"token without slash", "GET", "/" + bridge->getToken(), {}, "", "", 404},
        {"foreign host", "GET", prefix(), {{"Host", "localhost:" + port}}, "", "", 404},
        {"rebound host", "GET", prefix(), {{"Host", "attacker.example"}}, "", "", 404},
        {"message", "POST", prefix() + "__juce__/messages", {{"Origin", origin()}}, invoke, "application/json", 204},
        {"message without origin", "POST", prefix() + "__juce__/messages", {}, invoke, "application/json", 403},
        {"message from elsewhere", "POST", prefix() + "__juce__/messages", {{"Origin", "http://evil.example"}}, invoke, "application/json", 403},
        {"message as form", "POST", prefix() + "__juce__/messages", {{"Origin", origin()}}, invoke, "text/plain", 403},
        {"message without token", "POST", "/__juce__/messages", {{"Origin", origin()}}, invoke, "application/json", 404},
        {"oversize body", "POST", prefix() + "__juce__/messages", {{"Origin", origin()}}, std::string(web::PageBridge::maxBodyBytes + 1, ' '), "application/json", 413},
        {"too many messages", "POST", prefix() + "__juce__/messages", {{"Origin", origin()}}, tooMany, "application/json", 400},
        {"not JSON", "POST", prefix() + "__juce__/messages", {{"Origin", origin()}}, "{", "application/json", 400},
        {"post to a file", "POST", prefix() + "index.html", {{"Origin", origin()}}, "[]", "application/json", 404},
        {"preflight", "OPTIONS", prefix() + "__juce__/messages", {{"Origin", "http://evil.example"}}, "", "", 405},
    };
    for (const auto& c : cases) {
        auto http = client();
        // Anything but GET or POST is sent as OPTIONS, and the bridge answers it with 405 rather
        // than allowing it.
        httplib::Result result = c.method == "GET"    ? http.Get(c.path.c_str(), c.headers)
                                 : c.method == "POST" ? http.Post(c.path.c_str(), c.headers, c.body, c.contentType.c_str())
                                                      : http.Options(c.path.c_str(), c.headers);
        ASSERT_TRUE(result) << c.what;
        EXPECT_EQ(result->status, c.status) << c.what;
        if (c.status != 200 && c.status != 413) {
            EXPECT_TRUE(result->body.empty()) << c.what;
        }
    }

    const auto page = client().Get(prefix().c_str());
    ASSERT_TRUE(page);
    // The served page gains a script tag for the bridge script as the first child of head, before
    // the page's own title.
    EXPECT_EQ(page->body, "<html><head><script src=\"" + prefix() + "__juce__/bridge.js\"></script><title>t</title></head><body></body></html>");
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html");
    EXPECT_EQ(page->get_header_value("Referrer-Policy"), "no-referrer");
    // A resource with an empty MIME type is served as application/octet-stream.
    EXPECT_EQ(client().Get((prefix() + "font/a.woff").c_str())->get_header_value("Content-Type"), "application/octet-stream");

    const auto script = bridge->buildBridgeScript();
    // Each initialisation value appears in the script wrapped in a one-element array, and so do
    // the function names and the platform.
    EXPECT_NE(script.find("\"productName\":[\"Sonivale VEVOVED\"]"), std::string::npos);
    EXPECT_NE(script.find("\"__juce__functions\":[\"setParamValue\",\"getPluginState\"]"), std::string::npos);
    EXPECT_NE(script.find("\"__juce__platform\":[\"linux\"]"), std::string::npos);
    EXPECT_NE(script.find("const root = \"" + bridge->getRoot() + "\""), std::string::npos);

    const std::lock_guard<std::mutex> lock(receivedMutex);
    // Every other POST failed before reaching the handler, so only the valid "message" case was
    // recorded.
    ASSERT_EQ(received.size(), 1u);  // only the one accepted message reached the handler
    EXPECT_EQ(received[0].first, "__juce__invoke");
}

TEST_F(BridgeFixture, NativeCallIsAnsweredOnTheEventStream)
{
    // With no stream connected, emitEvent returns false and the event is lost rather than queued.
    EXPECT_FALSE(bridge->emitEvent("juce::draw", nullptr)) << "no stream yet: dropped";

    auto stream = openEventStream();
    ASSERT_TRUE(bridge->isStreamConnected());
    // The payload is a C++ string, so it is sent as a JSON string with its quotes escaped, as the
    // stream text below shows.
    EXPECT_TRUE(bridge->emitEvent("juce::param", "{\"id\":2, \"value\":1.000000}"));

    // Two messages in one POST reach the handler in order before the 204 response.
    const auto answer = post(R"([{"eventId":"__juce__invoke","payload":{"name":"setParamValue","params":[1,0.5],"resultId":3}},)"
                             R"({"eventId":"other","payload":"a"}])");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 204);
    {
        const std::lock_guard<std::mutex> lock(receivedMutex);
        ASSERT_EQ(received.size(), 2u);
        EXPECT_EQ(received[0].second["params"], nlohmann::json::parse("[1,0.5]"));
        EXPECT_EQ(received[1].first, "other");
    }

    // Gives the stream time to deliver the completion event before stop ends the response.
    std::this_thread::sleep_for(200ms);
    bridge->stop();
    const auto text = stream.get();
    // Each event is one server-sent "data:" line followed by a blank line, in the order emitted.
    EXPECT_EQ(text,
              "data: {\"eventId\":\"juce::param\",\"payload\":\"{\\\"id\\\":2, \\\"value\\\":1.000000}\"}\n\n"
              "data: {\"eventId\":\"__juce__complete\",\"payload\":{\"promiseId\":3,\"result\":\"true\"}}\n\n");
}

TEST_F(BridgeFixture, StopWithAConnectedStreamReturnsPromptly)
{
    auto stream = openEventStream();
    ASSERT_TRUE(bridge->isStreamConnected());
    const auto started = std::chrono::steady_clock::now();
    bridge->stop();
    // stop must not wait for the open stream to end by itself; the stream's future must also be
    // ready soon after.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(stream.wait_for(3s), std::future_status::ready);
    EXPECT_FALSE(bridge->emitEvent("juce::draw", nullptr));
    // After stop the port no longer answers, so the request fails without a response.
    EXPECT_FALSE(client().Get(prefix().c_str()));
}

}  // namespace
