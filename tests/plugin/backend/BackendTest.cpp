#include "plugin/Backend.h"

#include "plugin/Log.h"
#include "tests/support/ConfigFolder.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <netinet/in.h>
#include <sys/socket.h>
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

constexpr const char* measurementId = "G-TEST0AB12C";
constexpr const char* apiSecret = "k3yS3cr3t_AbCdEf-GhIjK";

// Logging is on in this process: the backend's start-up rows go to a temporary per-user folder.
class ConfigFolder : public test_support::ConfigFolder {
public:
    void SetUp() override
    {
        test_support::ConfigFolder::SetUp();
        juce::SystemStats::getUniqueDeviceID();  // its first call runs system tools; keep that out of the timings
    }
};

const auto* const configFolder = ::testing::AddGlobalTestEnvironment(new ConfigFolder);

class IgnoringFrontend final : public QV::Frontend {
public:
    void handleVersionCheckReply(const juce::String&) override {}
};

struct Received {
    std::string method;
    std::string target;
    std::string contentType;
    std::string body;
};

// An analytics collect endpoint on the loopback address that records every request; while hanging
// it keeps each request unanswered until released.
class FakeCollectServer {
public:
    explicit FakeCollectServer(bool hang_ = false) : hang(hang_)
    {
        server.Post("/mp/collect", [this](const httplib::Request& request, httplib::Response& response) {
            std::unique_lock<std::mutex> lock(mutex);
            received.push_back({ request.method, request.target, request.get_header_value("Content-Type"), request.body });
            changed.notify_all();
            changed.wait(lock, [this] { return !hang; });
            response.status = 204;
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }

    ~FakeCollectServer()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            hang = false;
        }
        changed.notify_all();
        server.stop();
        thread.join();
    }

    FakeCollectServer(const FakeCollectServer&) = delete;
    FakeCollectServer& operator=(const FakeCollectServer&) = delete;

    juce::String base() const { return "http://127.0.0.1:" + juce::String(port); }

    // The count-th request (from 1), once it has arrived; an empty record after 10 s without it.
    Received waitForRequest(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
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
    bool hang;
};

// A loopback port that refuses connections: bound, never listening.
class RefusingPort {
public:
    RefusingPort()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(socket, reinterpret_cast<sockaddr*>(&address), length);
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~RefusingPort() { ::close(socket); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    juce::String base() const { return "http://127.0.0.1:" + juce::String(port); }

private:
    int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
};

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
    cases.push_back({ "load", paramsOf({ { "qv_type", "load" } }),
                      "{\"qv_type\": \"load\", " + added + ", \"qv_user_type\": \"user\"}" });
    cases.push_back({ "earlier user type", paramsOf({ { "qv_user_type", "tester" }, { "qv_type", "load" } }),
                      "{\"qv_user_type\": \"user\", \"qv_type\": \"load\", " + added + "}" });
    cases.push_back({ "escaped text", paramsOf({ { "qv_type", "say \"hi\"\\" } }),
                      "{\"qv_type\": \"say \\\"hi\\\"\\\\\", " + added + ", \"qv_user_type\": \"user\"}" });
    cases.push_back({ "no params", nullptr, "{" + added + ", \"qv_user_type\": \"user\"}" });

    FakeCollectServer server;
    IgnoringFrontend frontend;
    std::size_t sent = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            QV::Backend backend(&frontend, { server.base() });
            backend.sendStat(measurementId, apiSecret, c.params);
            ++sent;

            ASSERT_NE(c.params, nullptr);
            EXPECT_EQ(juce::JSON::toString(juce::var(c.params.get()), true).toStdString(), c.expectedParams)
                << "the caller sees the added properties";

            const auto request = server.waitForRequest(sent);
            EXPECT_EQ(request.method, "POST");
            EXPECT_EQ(request.target, std::string("/mp/collect?measurement_id=") + measurementId + "&api_secret=" + apiSecret);
            EXPECT_EQ(request.contentType, "application/json");
            EXPECT_EQ(request.body, "{\"client_id\":\"" + juce::SystemStats::getUniqueDeviceID().toStdString()
                                        + "\",\"non_personalized_ads\":\"false\",\"events\":[{\"name\":\"qv_vst_event\",\"params\": "
                                        + c.expectedParams + "}]}");
        }
    }
}

TEST(UsageEvent, NeverHoldsUpTheBackendWhenTheServerRefusesOrHangs)
{
    IgnoringFrontend frontend;
    for (const bool hanging : { false, true }) {
        SCOPED_TRACE(hanging ? "hanging server" : "refused connection");
        RefusingPort refusing;
        FakeCollectServer server(true);

        auto start = Clock::now();
        auto backend = std::make_unique<QV::Backend>(&frontend, QV::BackendSettings { hanging ? server.base() : refusing.base() });
        auto params = paramsOf({ { "qv_type", "load" } });
        backend->sendStat(measurementId, apiSecret, params);
        backend->sendStat(measurementId, apiSecret, params);
        EXPECT_LT(millisSince(start), 500) << "constructing and sending wait for nothing";

        if (hanging) {
            ASSERT_EQ(server.waitForRequest(2).method, "POST") << "both requests are pending at the server";
        }

        start = Clock::now();
        backend.reset();
        EXPECT_LT(millisSince(start), 1000) << "destruction cancels the pending requests instead of waiting out its join bound";
    }
}

TEST(UsageEvent, DestroyingTheBackendRightAfterSendingIsSafe)
{
    FakeCollectServer server(true);
    IgnoringFrontend frontend;
    for (int i = 0; i < 20; ++i) {
        QV::Backend backend(&frontend, { server.base() });
        auto params = paramsOf({ { "qv_type", "load" } });
        backend.sendStat(measurementId, apiSecret, params);
    }
}

TEST(Backend, WithLoggingOnStartsTheLogAfreshWithThreeRows)
{
    ASSERT_TRUE(isLoggingEnabled());
    ASSERT_TRUE(getLogFile().replaceWithText("rows of an earlier processor\r\n"));

    IgnoringFrontend frontend;
    QV::Backend backend(&frontend);

    juce::StringArray rows;
    rows.addTokens(getLogFile().loadFileAsString(), "\r\n", "");
    rows.removeEmptyStrings();
    ASSERT_EQ(rows.size(), 3) << getLogFile().loadFileAsString();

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
