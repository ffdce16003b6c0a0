/*
 * Tests the plugin backend's usage events, update checks and start-up log, using a local fake
 * server that records each request. FakeCollectServer answers on a worker thread. In hang mode it
 * holds every request open until its destructor releases them, so the tests can check that
 * constructing a backend, sending, and destroying it never wait for the network. The thread counts
 * taken before each loop rely on the fake server having answered once in its constructor, so its
 * worker threads already exist.
 */
#include "plugin/Backend.h"

#include "platform/os/DeviceId.h"
#include "plugin/Log.h"
#include "tests/support/ConfigFolder.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/Processes.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Fixed values that must appear unchanged in the collect request's query string.
constexpr const char* measurementId = "G-TEST0AB12C";
constexpr const char* apiSecret = "k3yS3cr3t_AbCdEf-GhIjK";

// Logging is on in this process: the backend's start-up rows go to a temporary per-user folder.
using ConfigFolder = test_support::ConfigFolder;

// gtest takes ownership of the environment and sets it up before any test runs, so the backend's
// log goes to the temporary folder.
const auto* const configFolder = ::testing::AddGlobalTestEnvironment(new ConfigFolder);

class IgnoringFrontend final : public QV::Frontend {
public:
    // Discards update-check replies; the tests here only check that requests are made and never
    // block.
    void handleVersionCheckReply(const juce::String&) override {}
};

struct Received {
    std::string method;
    std::string target;
    std::string contentType;
    std::string body;
};

// The analytics collect endpoint and the update check on the loopback address, recording every
// request; while hanging it keeps each request unanswered until released.
class FakeCollectServer {
public:
    // hang_ chooses whether handlers keep each request open until the destructor releases them.
    explicit FakeCollectServer(bool hang_ = false) : hang(hang_)
    {
        // Records the request and wakes waiters before blocking, so waitForRequest sees a hanging
        // request as arrived.
        const auto record = [this](const httplib::Request& request, httplib::Response& response) {
            std::unique_lock<std::mutex> lock(mutex);
            received.push_back({request.method, request.target, request.get_header_value("Content-Type"), request.body});
            changed.notify_all();
            // While hang is true this handler holds its server worker thread; the wait releases
            // the mutex, so other requests can still be recorded.
            changed.wait(lock, [this] { return !hang; });
            response.status = 204;
        };
        server.Post("/mp/collect", record);
        server.Get("/v01/versioncheck.php", record);
        // Binds an unused loopback port first, so the port is known before the listening thread
        // starts.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        // Once it has answered, its worker threads all exist: the test process's thread count is settled.
        while (!httplib::Client("127.0.0.1", port).Get("/"))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    ~FakeCollectServer()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            // Releases hanging handlers first; otherwise stop and join would wait on workers
            // blocked in the handler.
            hang = false;
        }
        changed.notify_all();
        server.stop();
        thread.join();
    }

    FakeCollectServer(const FakeCollectServer&) = delete;
    FakeCollectServer& operator=(const FakeCollectServer&) = delete;

    juce::String base() const { return "http://127.0.0.1:" + juce::String(port); }

    std::size_t requestCount()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return received.size();
    }

    // The count-th request (from 1), once it has arrived; an empty record after 10 s without it.
    Received waitForRequest(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits up to ten seconds for at least count requests; an empty record has an empty
        // method, which callers test.
        if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return received.size() >= count; }))
            return {};
        return received[count - 1];
    }

private:
    httplib::Server server;
    int port = 0;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Received> received;
    // Written only under mutex, and only false after construction, which lets blocked handlers
    // finish.
    bool hang;
};

// A loopback port that refuses connections: bound, never listening.
class RefusingPort {
public:
    juce::String base() const { return socket.base(); }

private:
    // Requests to this port fail at once, which is the refused-connection case.
    test_support::LoopbackSocket socket{false};
};

// Builds a fresh params object that a test can pass to sendStat and then inspect, since sendStat
// changes it.
juce::ReferenceCountedObjectPtr<juce::DynamicObject> paramsOf(const std::vector<std::pair<const char*, const char*>>& properties)
{
    juce::ReferenceCountedObjectPtr<juce::DynamicObject> params(new juce::DynamicObject());
    for (const auto& [name, value] : properties)
        params->setProperty(name, value);
    return params;
}

long long millisSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

TEST(UsageEvent, IsPostedAsOneJsonTextWithTheAddedProperties)
{
    const std::string added = "\"engagement_time_msec\": \"1\", \"qv_product_name\": \"Sonivale VEVOVED\", "
                              "\"qv_product_version\": \"1.0.2.0\", \"qv_host_name\": \"Unknown\", \"qv_os_name\": \"Linux\", "
                              "\"qv_os_arch\": \"x64\"";
    struct Case {
        const char* name;
        juce::ReferenceCountedObjectPtr<juce::DynamicObject> params;
        std::string expectedParams;
    };
    std::vector<Case> cases;
    // A new qv_user_type of "user" is added after the other added properties.
    cases.push_back({"load", paramsOf({{"qv_type", "load"}}),
                     "{\"qv_type\": \"load\", " + added + ", \"qv_user_type\": \"user\"}"});
    // An existing qv_user_type is overwritten with "user" but keeps its first place, so "tester"
    // never reaches the server.
    cases.push_back({"earlier user type", paramsOf({{"qv_user_type", "tester"}, {"qv_type", "load"}}),
                     "{\"qv_user_type\": \"user\", \"qv_type\": \"load\", " + added + "}"});
    cases.push_back({"escaped text", paramsOf({{"qv_type", "say \"hi\"\\"}}),
                     "{\"qv_type\": \"say \\\"hi\\\"\\\\\", " + added + ", \"qv_user_type\": \"user\"}"});
    // With null params, sendStat still leaves an object holding the added properties, which the
    // assertion below relies on.
    cases.push_back({"no params", nullptr, "{" + added + ", \"qv_user_type\": \"user\"}"});

    FakeCollectServer server;
    IgnoringFrontend frontend;
    std::size_t sent = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // A backend per case, destroyed at the end of the block, while one server is shared
            // across all the cases.
            QV::Backend backend(&frontend, {server.base()});
            backend.sendStat(measurementId, apiSecret, c.params);
            ++sent;

            ASSERT_NE(c.params, nullptr);
            EXPECT_EQ(juce::JSON::toString(juce::var(c.params.get()), true).toStdString(), c.expectedParams)
                << "the caller sees the added properties";

            // Requests are numbered from 1 across the shared server, so the count of events sent
            // so far picks this case's request.
            const auto request = server.waitForRequest(sent);
            EXPECT_EQ(request.method, "POST");
            EXPECT_EQ(request.target, std::string("/mp/collect?measurement_id=") + measurementId + "&api_secret=" + apiSecret);
            EXPECT_EQ(request.contentType, "application/json");
            // client_id is this machine's device id; the params the caller sees are inserted
            // verbatim as the one event's params.
            EXPECT_EQ(request.body, "{\"client_id\":\"" + os::uniqueDeviceId()
                                        + "\",\"non_personalized_ads\":\"false\",\"events\":[{\"name\":\"qv_vst_event\",\"params\": "
                                        + c.expectedParams + "}]}");
        }
    }
}

TEST(Backend, NeverHoldsUpItsOwnerWhenTheServerRefusesOrHangs)
{
    struct Case {
        const char* name;
        bool hanging;
        bool updateCheck;
    };
    const Case cases[] = {
        {"usage event, refused connection", false, false},
        {"usage event, hanging server", true, false},
        {"update check, refused connection", false, true},
        {"update check, hanging server", true, true},
    };
    // Several backends per case, so that the figure is a sum that a busy machine's scheduling delays
    // hardly move: aborting takes a millisecond or so, a request waited out takes a hundred or more.
    constexpr int backends = 10;
    IgnoringFrontend frontend;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clock::duration destroying{};
        for (int b = 0; b < backends; ++b) {
            RefusingPort refusing;
            // A new hanging server per backend, because the two pending requests hold two of its
            // worker threads until it is destroyed.
            FakeCollectServer server(true);  // a fresh one: each hanging request holds one of its threads
            // Both endpoints get the same base: a refusing port fails at once, and the hanging
            // server never answers.
            const juce::String base = c.hanging ? server.base() : refusing.base();

            auto start = Clock::now();
            auto backend = std::make_unique<QV::Backend>(&frontend, QV::BackendSettings{base, base});
            auto params = paramsOf({{"qv_type", "load"}});
            for (int i = 0; i < 2; ++i) {
                if (c.updateCheck)
                    backend->checkForUpdate();
                else
                    backend->sendStat(measurementId, apiSecret, params);
            }
            // Covers construction and both sends, so none of them may wait for a reply or a
            // connection.
            EXPECT_LT(millisSince(start), 500) << "constructing and sending wait for nothing";

            if (c.hanging) {
                // Makes sure both requests are in flight, so destruction has something to abort
                // rather than an idle worker.
                ASSERT_FALSE(server.waitForRequest(2).method.empty())
                    << "both requests are pending at the server";
            }

            start = Clock::now();
            backend.reset();
            destroying += Clock::now() - start;
        }
        // Sums the ten destructions; a request waited out takes far longer than aborting one, so a
        // sum under 500 ms means they were aborted.
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(destroying).count(), 500)
            << "destruction aborts the pending requests";
    }
}

TEST(UsageEvent, DestroyingTheBackendRightAfterSendingJoinsItsWorker)
{
    FakeCollectServer server(true);
    IgnoringFrontend frontend;
    // Taken after the fake server has answered once, so its worker threads are already counted.
    const int threadsBefore = test_support::threadCount();
    constexpr int backends = 20;
    for (int i = 0; i < backends; ++i) {
        {
            QV::Backend backend(&frontend, {server.base()});
            auto params = paramsOf({{"qv_type", "load"}});
            backend.sendStat(measurementId, apiSecret, params);
        }
        // Each backend is destroyed right after sending, even though the hanging server never
        // answers; the count must return to its earlier value every time.
        EXPECT_EQ(test_support::threadCountSettlingAt(threadsBefore), threadsBefore) << "the request's thread is gone with its backend";
    }
    // A backend destroyed before its request went out sends none, so the count can be below the
    // number of backends.
    EXPECT_LE(server.requestCount(), static_cast<std::size_t>(backends)) << "each backend sent at most one request";
}

TEST(Backend, WithLoggingOnStartsTheLogAfreshWithThreeRows)
{
    ASSERT_TRUE(isLoggingEnabled());
    // Gives the log file earlier content, which the backend must replace rather than append to.
    ASSERT_TRUE(getLogFile().replaceWithText("rows of an earlier processor\r\n"));

    IgnoringFrontend frontend;
    QV::Backend backend(&frontend);

    juce::StringArray rows;
    // Each character of "\r\n" is a separator, so CRLF line ends leave empty tokens, which the
    // next line removes.
    rows.addTokens(getLogFile().loadFileAsString(), "\r\n", "");
    rows.removeEmptyStrings();
    ASSERT_EQ(rows.size(), 3) << getLogFile().loadFileAsString();

    // The title attribute holds a number, and the backreference requires the cell's text to repeat
    // exactly that number.
    const std::string cell = "^<div style='display:flex; flex-direction: row; font-size: 11px; font-family: sans-serif;'>"
                             "<div style='width: 8em; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; padding-right: 1em; "
                             "opacity: 0\\.33; text-align: right;' title='([0-9]+)'>\\1</div><div style='color: rgb\\(0, 0, 0\\);'>";
    const std::vector<std::string> messages = {
        "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}(Z|[+-][0-9]{2}:[0-9]{2})",
        "Sonivale VEVOVED v1\\.0\\.2\\.0",
        "Unknown on Linux x64",
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(std::regex_match(rows[i].toStdString(), std::regex(cell + messages[static_cast<std::size_t>(i)] + "</div></div>$")))
            << rows[i];
    }
}
