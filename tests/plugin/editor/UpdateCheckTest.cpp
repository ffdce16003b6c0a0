/*
 * Runs the backend's update check against a local cpp-httplib server, covering the request it
 * sends, which replies reach the frontend and what happens when the backend is destroyed with a
 * reply pending or being delivered. Replies are posted to the JUCE message loop, so each test
 * pumps it with pumpUntil before reading the recorded replies. To show that nothing arrives, a
 * test destroys the backend first and then pumps for a fixed time.
 */
#include "plugin/Backend.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Keeps every reply in arrival order; the tests read it only after pumping the loop on their own
// thread.
class RecordingFrontend final : public QV::Frontend {
public:
    void handleVersionCheckReply(const juce::String& reply) override { replies.push_back(reply); }
    std::vector<juce::String> replies;
};

// The maker's version-check service on the loopback address: records each request and answers with
// the given status and body.
class FakeService {
public:
    // Handlers run on the server's threads, so each request's target and X-From-Service header are
    // stored under the mutex.
    FakeService(int status_, std::string body_) : status(status_), body(std::move(body_))
    {
        server.Get("/v01/versioncheck.php", [this](const httplib::Request& request, httplib::Response& response) {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                targets.push_back(request.target);
                headers.push_back(request.get_header_value("X-From-Service"));
            }
            response.status = status;
            response.set_content(body, "application/json");
        });
        // Any free loopback port avoids clashes between tests; base() builds the service address
        // from it.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        // Waits until the server listens so the first request is not refused.
        while (!server.is_running())
            std::this_thread::sleep_for(1ms);
    }
    ~FakeService()
    {
        // stop ends the blocking listen, so it must come before join or the destructor would hang.
        server.stop();
        thread.join();
    }

    juce::String base() const { return "http://127.0.0.1:" + juce::String(port); }
    // Locked because the server thread may be appending at the same time.
    std::size_t requestCount()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return targets.size();
    }

    const int status;
    const std::string body;
    std::mutex mutex;
    // A target holds the path with its query string; a header holds an empty string when the
    // request lacked it.
    std::vector<std::string> targets, headers;

private:
    httplib::Server server;
    int port = 0;
    std::thread thread;
};

// Runs the message loop until the condition holds or the time is up.
template <typename Condition>
bool pumpUntil(Condition condition, std::chrono::milliseconds limit = 5s)
{
    // The condition is checked before each 10 ms slice of the loop; a condition that is always
    // false turns this into a fixed-length pump that returns false.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    }
    return true;
}

struct UpdateCheck : ::testing::Test {
    // Sets up the message manager that runDispatchLoopUntil needs.
    juce::ScopedJuceInitialiser_GUI juce;
    RecordingFrontend frontend;
};

TEST_F(UpdateCheck, ReplyOfStatus200ReachesTheFrontendOnTheMessageThread)
{
    // The body must reach the frontend unchanged, and only once, as the full-vector comparison
    // checks.
    const std::string reply = R"({"status":"success","data":{"version":"1.0.3","timestamp":1750000000}})";
    FakeService service(200, reply);
    QV::BackendSettings settings;
    settings.serviceBase = service.base();
    QV::Backend backend(&frontend, settings);

    backend.checkForUpdate();
    ASSERT_TRUE(pumpUntil([&] { return !frontend.replies.empty(); }));
    EXPECT_EQ(frontend.replies, std::vector<juce::String>{juce::String(reply)});
    const std::lock_guard<std::mutex> lock(service.mutex);
    ASSERT_EQ(service.targets.size(), 1u);
    EXPECT_EQ(service.targets[0], "/v01/versioncheck.php?p=KPX&v=1.0.2.0");
    EXPECT_EQ(service.headers[0], "QV-KPXVersion");
}

TEST_F(UpdateCheck, OtherRepliesAndOversizeBodiesAreDroppedSilently)
{
    const struct {
        int status;
        std::string body;
    } cases[]{{404, "{}"}, {500, "{}"}, {200, std::string(QV::RequestWorkers::maxReplyBytes + 1, 'x')}};
    for (const auto& c : cases) {
        FakeService service(c.status, c.body);
        QV::BackendSettings settings;
        settings.serviceBase = service.base();
        {
            QV::Backend backend(&frontend, settings);
            backend.checkForUpdate();
            ASSERT_TRUE(pumpUntil([&] { return service.requestCount() == 1; })) << c.status;
        }  // joins the worker: whatever it would deliver is queued by now
        // Pumps long enough for any queued delivery to reach the frontend, now that the backend is
        // gone.
        pumpUntil([] { return false; }, 100ms);
        EXPECT_TRUE(frontend.replies.empty()) << c.status << " " << c.body.size();
    }
}

TEST_F(UpdateCheck, AReplyArrivingAfterTheBackendIsGoneIsNotDelivered)
{
    FakeService service(200, "late");
    QV::BackendSettings settings;
    settings.serviceBase = service.base();
    {
        QV::Backend backend(&frontend, settings);
        backend.checkForUpdate();
        // Without running the message loop: the reply is read and posted, not yet delivered.
        for (int i = 0; i < 500 && service.requestCount() == 0; ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(service.requestCount(), 1u);
        // Gives the worker time to read the reply and post it while the backend still exists.
        std::this_thread::sleep_for(200ms);
    }
    pumpUntil([] { return false; }, 100ms);
    EXPECT_TRUE(frontend.replies.empty());
}

// The plug-in, and the backend with it, may be destroyed on a host thread while the message thread
// is delivering a reply to it: the destruction waits for the delivery, so the delivery never meets
// a plug-in that is being taken apart.
TEST_F(UpdateCheck, ABackendDestroyedOnAnotherThreadWaitsForTheDeliveryInProgress)
{
    // Delivery takes 100 ms; if the backend's destruction returned during that sleep, ownerAlive
    // would already be false and sawOwnerGone would be set.
    struct SlowFrontend final : QV::Frontend {
        void handleVersionCheckReply(const juce::String&) override
        {
            delivering.store(true);
            std::this_thread::sleep_for(100ms);
            if (!ownerAlive.load())
                sawOwnerGone.store(true);
        }
        std::atomic<bool> delivering{false}, ownerAlive{true}, sawOwnerGone{false};
    } slow;

    FakeService service(200, "reply");
    QV::BackendSettings settings;
    settings.serviceBase = service.base();
    auto backend = std::make_unique<QV::Backend>(&slow, settings);
    backend->checkForUpdate();
    // Stands in for a host thread: waits until delivery has started, then destroys the backend and
    // marks the owner gone only once the destruction returns.
    std::thread host([&] {
        for (int i = 0; i < 500 && !slow.delivering.load(); ++i)
            std::this_thread::sleep_for(10ms);
        backend.reset();
        slow.ownerAlive.store(false);
    });
    // The delivery runs here on the message thread while the other thread destroys the backend.
    EXPECT_TRUE(pumpUntil([&] { return slow.delivering.load(); }));
    host.join();
    EXPECT_FALSE(slow.sawOwnerGone.load()) << "the backend was destroyed while its reply was being delivered";
}

TEST_F(UpdateCheck, AnUnreachableServiceGivesNothing)
{
    QV::BackendSettings settings;
    {
        // The server lives only for this block, so afterwards its port has nothing listening.
        FakeService closed(200, "x");
        settings.serviceBase = closed.base();
    }  // the port is closed now: the connection is refused at once
    {
        QV::Backend backend(&frontend, settings);
        backend.checkForUpdate();
        // Gives a failing request time to finish before the backend is destroyed.
        pumpUntil([] { return false; }, 300ms);
    }
    pumpUntil([] { return false; }, 50ms);
    EXPECT_TRUE(frontend.replies.empty());
}

}  // namespace
