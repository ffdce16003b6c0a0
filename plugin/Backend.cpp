#include "plugin/Backend.h"

#include "platform/os/DeviceId.h"
#include "plugin/Log.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <condition_variable>
#include <system_error>
#include <thread>
#include <utility>

namespace QV {

namespace {

constexpr int connectionTimeoutMs = 10000;
constexpr int maxRedirectsToFollow = 5;

constexpr const char* productName = "Sonivale VEVOVED";
constexpr const char* osArch = "x64";

juce::String hostDescription()
{
    return juce::PluginHostType().getHostDescription();
}

juce::String fromUtf8(const std::string& text)
{
    return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
}

// Reads the whole reply body; false when it cannot be read or is longer than maxReplyBytes.
bool readReply(juce::WebInputStream& stream, juce::String& body)
{
    juce::MemoryOutputStream collected;
    char buffer[4096];
    while (!stream.isExhausted()) {
        const int got = stream.read(buffer, sizeof(buffer));
        if (got < 0)
            return false;
        if (got == 0)
            break;
        if (collected.getDataSize() + static_cast<std::size_t>(got) > static_cast<std::size_t>(RequestWorkers::maxReplyBytes))
            return false;
        collected.write(buffer, static_cast<std::size_t>(got));
    }
    body = collected.toUTF8();
    return true;
}

}  // namespace

// One request's thread and what the owner and the thread share. The stream is published only while
// it connects, so a cancel either stops it or keeps it from starting.
struct RequestWorkers::Job {
    std::mutex mutex;
    std::condition_variable finishedCondition;
    juce::WebInputStream* stream = nullptr;
    bool cancelled = false;
    bool finished = false;
    std::thread thread;

    static void run(const std::shared_ptr<Job>& job, const Request& request)
    {
        {
            // Parameters stay in the address; the URL's post data, if any, is the body.
            juce::WebInputStream stream(request.url, false);
            if (request.extraHeaders.isNotEmpty())
                stream.withExtraHeaders(request.extraHeaders);
            if (request.command.isNotEmpty())
                stream.withCustomRequestCommand(request.command);
            stream.withConnectionTimeout(connectionTimeoutMs);
            stream.withNumRedirectsToFollow(maxRedirectsToFollow);

            if (job->publish(&stream)) {
                const bool connected = stream.connect(nullptr);
                juce::String body;
                const bool replied = connected && request.onReply && stream.getStatusCode() == 200
                                     && readReply(stream, body);
                job->publish(nullptr);
                if (replied)
                    request.onReply(body);
            }
        }

        {
            const std::lock_guard<std::mutex> lock(job->mutex);
            job->finished = true;
        }
        job->finishedCondition.notify_all();
    }

    // Makes the stream reachable for cancel(); false when the request was cancelled already.
    bool publish(juce::WebInputStream* connecting)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (cancelled)
            return false;
        stream = connecting;
        return true;
    }

    void cancel()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        cancelled = true;
        if (stream != nullptr)
            stream->cancel();
    }

    bool isFinished()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return finished;
    }

    bool waitUntilFinished(std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return finishedCondition.wait_until(lock, deadline, [this] { return finished; });
    }
};

void RequestWorkers::start(Request request)
{
    auto job = std::make_shared<Job>();

    const std::lock_guard<std::mutex> lock(jobsMutex);
    for (auto it = jobs.begin(); it != jobs.end();) {
        if ((*it)->isFinished()) {
            (*it)->thread.join();
            it = jobs.erase(it);
        } else {
            ++it;
        }
    }
    jobs.reserve(jobs.size() + 1);

    try {
        job->thread = std::thread(&Job::run, job, std::move(request));
    } catch (const std::system_error&) {
        return;  // no thread to be had: the request is dropped, like any other failure
    }
    jobs.push_back(std::move(job));
}

RequestWorkers::~RequestWorkers()
{
    std::vector<std::shared_ptr<Job>> pending;
    {
        const std::lock_guard<std::mutex> lock(jobsMutex);
        pending.swap(jobs);
    }

    for (const auto& job : pending)
        job->cancel();

    const auto deadline = std::chrono::steady_clock::now() + joinTimeout;
    for (const auto& job : pending) {
        if (job->waitUntilFinished(deadline))
            job->thread.join();
        else
            job->thread.detach();
    }
}

Backend::Backend(Frontend* frontend_, BackendSettings settings_)
    : frontend(frontend_), settings(std::move(settings_))
{
    if (!isLoggingEnabled())
        return;

    clearLog();
    writeLogLine(juce::Time::getCurrentTime().toISO8601(true).toStdString(), LogLevel::plain, "");
    writeLogLine((juce::String(productName) + " v" + getVersionString()).toStdString(), LogLevel::plain, "");
    writeLogLine(escapeHtml((hostDescription() + " on " + juce::SystemStats::getOperatingSystemName() + " " + osArch).toStdString()),
                 LogLevel::plain, "");
}

Backend::~Backend() { alive->store(false); }

void Backend::checkForUpdate()
{
    const auto address = juce::URL(settings.serviceBase + "/v01/versioncheck.php")
                             .withParameter("p", productId)
                             .withParameter("v", getVersionString());
    Backend* self = this;
    workers.start({ address, "GET", "X-From-Service: QV-" + productId + "Version",
                    [self, flag = alive](const juce::String& body) {
                        juce::MessageManager::callAsync([self, flag, body] {
                            if (flag->load())
                                self->deliverVersionCheckReply(body);
                        });
                    } });
}

void Backend::deliverVersionCheckReply(const juce::String& reply)
{
    if (frontend != nullptr)
        frontend->handleVersionCheckReply(reply);
}

void Backend::sendStat(std::string measurementId, std::string apiSecret, juce::ReferenceCountedObjectPtr<juce::DynamicObject>& params)
{
    const juce::URL address(settings.analyticsBase + "/mp/collect?measurement_id=" + fromUtf8(measurementId)
                            + "&api_secret=" + fromUtf8(apiSecret));

    if (params == nullptr)
        params = new juce::DynamicObject();

    params->setProperty("engagement_time_msec", "1");
    params->setProperty("qv_product_name", productName);
    params->setProperty("qv_product_version", getVersionString());
    params->setProperty("qv_host_name", hostDescription());
    params->setProperty("qv_os_name", juce::SystemStats::getOperatingSystemName());
    params->setProperty("qv_os_arch", osArch);
    params->setProperty("qv_user_type", "user");

    const juce::String body = "{\"client_id\":\"" + juce::String(os::uniqueDeviceId())
                              + "\",\"non_personalized_ads\":\"false\",\"events\":[{\"name\":\"qv_vst_event\",\"params\": "
                              + juce::JSON::toString(juce::var(params.get()), true, 15) + "}]}";

    postUsageEvent(address.withPOSTData(body));
}

void Backend::postUsageEvent(juce::URL request)
{
    workers.start({ std::move(request), "POST", "Content-Type: application/json", {} });
}

}  // namespace QV
