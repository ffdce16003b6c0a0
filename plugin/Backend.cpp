/*
 * Sends HTTP requests (a version check and usage events) through libcurl, one thread per request,
 * and brings replies back to the message thread. RequestWorkers::start reaps finished jobs and
 * starts a Job thread; the Job builds a Transfer, drives it on a multi handle polled at most a
 * second at a time, and calls the request's onReply only for a 200 reply. Backend shares
 * replyTarget with the reply callbacks it creates; its destructor clears the target's pointer
 * under the target's mutex, so later replies are dropped. Destroying RequestWorkers cancels every
 * job and then joins all threads.
 */
#include "plugin/Backend.h"

#include "platform/os/DeviceId.h"
#include "plugin/Log.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

namespace QV {

namespace {

// Rounded up to whole seconds below (10000 ms gives 10 s) and used both as the connect timeout and
// as the low-speed window.
constexpr int connectionTimeoutMs = 10000;
constexpr int maxRedirectsToFollow = 5;
// Caps each wait; a wait ends earlier when data arrives or cancel() wakes the multi handle.
constexpr int pollIntervalMs = 1000;

constexpr const char* productName = PluginIdentity::displayName;
constexpr const char* osArch = "x64";

juce::String hostDescription()
{
    return juce::PluginHostType().getHostDescription();
}

juce::String fromUtf8(const std::string& text)
{
    return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
}

// An aborted name lookup goes on to its end on a thread of libcurl's own, which then only frees its
// own data. Keeping libcurl loaded until the process ends means that thread never runs unmapped
// code after the host unloads this module.
void keepLibcurlLoaded()
{
    // A function-local static, so this runs once per process. RTLD_NOLOAD only takes another
    // reference to the library already loaded, and RTLD_NODELETE keeps it mapped after the last
    // dlclose; on failure, unloading just stays as normal.
    static const bool kept = [] {
        Dl_info info{};
        if (::dladdr(reinterpret_cast<const void*>(&curl_multi_init), &info) == 0 || info.dli_fname == nullptr)
            return false;
        return ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
    }();
    static_cast<void>(kept);
}

// One request as libcurl sees it, set up the way JUCE's WebInputStream sets up its requests on Linux
// (same URL, headers, user agent and body), so the server receives the same bytes.
class Transfer {
public:
    explicit Transfer(const RequestWorkers::Request& request) : wantsReply(static_cast<bool>(request.onReply))
    {
        const auto& postData = request.url.getPostDataAsMemoryBlock();
        const bool hasBody = !postData.isEmpty();

        juce::String headers = request.extraHeaders;
        // Ensures the header text ends with a line break, so "X-From-Service: ..." gains "\r\n"
        // before more headers are added.
        if (!headers.endsWithChar('\n'))
            headers << "\r\n";
        if (hasBody) {
            body = postData;
            // The default form content type is added only when the caller gave none;
            // Content-length always comes from the body size.
            if (!headers.containsIgnoreCase("Content-Type"))
                headers << "Content-Type: application/x-www-form-urlencoded\r\n";
            headers << "Content-length: " << static_cast<int>(body.getSize()) << "\r\n";
        }

        // With no easy handle, ready stays false, easy() returns null and perform() gives up.
        if (handle == nullptr)
            return;
        // Each line becomes one libcurl header; if an append fails, the list built so far is kept
        // for the destructor and ready stays false.
        for (const auto& line : juce::StringArray::fromLines(headers)) {
            auto* const appended = curl_slist_append(headerList, line.toRawUTF8());
            if (appended == nullptr)
                return;
            headerList = appended;
        }

        const auto* const version = curl_version_info(CURLVERSION_NOW);
        const juce::String userAgent = juce::String("curl/") + (version != nullptr ? version->version : "");
        const long timeoutSeconds = (connectionTimeoutMs + 999) / 1000;
        // A GET without a body or a POST with one needs no custom request; any other command (say
        // "PUT", or "GET" with a body) is set explicitly, and an empty command keeps libcurl's
        // default.
        const bool defaultCommand = request.command == (hasBody ? "POST" : "GET");

        // ready is true only if every option is accepted, and the chain stops at the first
        // failure. NOSIGNAL keeps libcurl away from signals, and a transfer slower than 100 bytes
        // per second for 10 seconds is aborted.
        ready = curl_easy_setopt(handle, CURLOPT_URL, request.url.toString(true).toRawUTF8()) == CURLE_OK
                && curl_easy_setopt(handle, CURLOPT_WRITEDATA, this) == CURLE_OK
                && curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Transfer::write) == CURLE_OK
                && curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK
                && curl_easy_setopt(handle, CURLOPT_MAXREDIRS, static_cast<long>(maxRedirectsToFollow)) == CURLE_OK
                && curl_easy_setopt(handle, CURLOPT_USERAGENT, userAgent.toRawUTF8()) == CURLE_OK
                && curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK
                && (!hasBody
                    || (curl_easy_setopt(handle, CURLOPT_READDATA, this) == CURLE_OK
                        && curl_easy_setopt(handle, CURLOPT_READFUNCTION, &Transfer::read) == CURLE_OK
                        && curl_easy_setopt(handle, CURLOPT_POST, 1L) == CURLE_OK
                        && curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.getSize()))
                               == CURLE_OK))
                && (defaultCommand || request.command.isEmpty()
                    || curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.command.toRawUTF8()) == CURLE_OK)
                && curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, timeoutSeconds) == CURLE_OK
                && curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 100L) == CURLE_OK
                && curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, timeoutSeconds) == CURLE_OK
                && curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList) == CURLE_OK;
    }

    ~Transfer()
    {
        if (handle != nullptr)
            curl_easy_cleanup(handle);
        curl_slist_free_all(headerList);
    }

    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    CURL* easy() const noexcept { return ready ? handle : nullptr; }

    // The reply body of a completed transfer with status 200; false for any other outcome.
    bool takeReply(CURLcode result, juce::String& reply) const
    {
        long status = 0;
        // False on a libcurl error, on an overlong reply, or on any status other than 200, such as
        // 204 or 404.
        if (result != CURLE_OK || tooLong || curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200)
            return false;
        reply = juce::String::fromUTF8(static_cast<const char*>(received.getData()), static_cast<int>(received.getDataSize()));
        return true;
    }

private:
    // Without onReply the bytes are accepted and thrown away. Returning fewer bytes than given
    // makes libcurl stop with a write error, which takeReply then rejects.
    static std::size_t write(char* data, std::size_t size, std::size_t count, void* user)
    {
        auto& self = *static_cast<Transfer*>(user);
        const std::size_t bytes = size * count;
        if (!self.wantsReply)
            return bytes;
        if (self.received.getDataSize() + bytes > static_cast<std::size_t>(RequestWorkers::maxReplyBytes)) {
            self.tooLong = true;
            return 0;  // ends the transfer
        }
        self.received.write(data, bytes);
        return bytes;
    }

    static std::size_t read(char* data, std::size_t size, std::size_t count, void* user)
    {
        auto& self = *static_cast<Transfer*>(user);
        // Copies what is left of the body from offset sent; once all is sent it returns 0, which
        // tells libcurl the body has ended.
        const std::size_t bytes = std::min(size * count, self.body.getSize() - self.sent);
        self.body.copyTo(data, static_cast<int>(self.sent), bytes);
        self.sent += bytes;
        return bytes;
    }

    // Declared first, so the handle exists (or is null) when the constructor body runs.
    CURL* const handle = curl_easy_init();
    curl_slist* headerList = nullptr;
    juce::MemoryBlock body;
    std::size_t sent = 0;
    const bool wantsReply;
    juce::MemoryOutputStream received;
    bool tooLong = false;
    bool ready = false;
};

}  // namespace

// One request's thread and what the owner and the thread share. The transfer runs on a libcurl
// multi handle whose wait the owner can interrupt: a cancel wakes the thread wherever it waits, and
// the thread then stops the transfer and ends.
struct RequestWorkers::Job {
    // cancelled is set by the owner; finished is the thread's very last store, so start() can join
    // a finished job without waiting.
    std::atomic<bool> cancelled{false};
    std::atomic<bool> finished{false};
    std::mutex multiMutex;  // held while the multi handle is made or cleaned up, and to wake it
    CURLM* multi = nullptr;
    std::thread thread;

    // std::thread holds its own copies of the shared pointer and request, so the Job stays alive
    // even after the owner drops it. onReply runs on this worker thread, before finished is set.
    static void run(const std::shared_ptr<Job>& job, const Request& request)
    {
        juce::String reply;
        const bool replied = job->perform(request, reply);
        if (replied && request.onReply)
            request.onReply(reply);
        job->finished.store(true);
    }

    bool perform(const Request& request, juce::String& reply)
    {
        Transfer transfer(request);
        if (transfer.easy() == nullptr)
            return false;

        {
            const std::lock_guard<std::mutex> lock(multiMutex);
            // Checked under the mutex cancel() takes: either cancel() finds the multi handle and
            // wakes it, or this check sees the flag and returns before making one.
            if (cancelled.load())
                return false;
            multi = curl_multi_init();
            if (multi == nullptr)
                return false;
            if (curl_multi_add_handle(multi, transfer.easy()) != CURLM_OK) {
                curl_multi_cleanup(multi);
                multi = nullptr;
                return false;
            }
        }

        // curl_multi_perform advances the transfer and sets running to 0 when it is done; the poll
        // waits at most a second, and a wakeup from cancel() ends it early so the loop sees the
        // flag.
        int running = 1;
        while (!cancelled.load()) {
            if (curl_multi_perform(multi, &running) != CURLM_OK || running == 0)
                break;
            if (curl_multi_poll(multi, nullptr, 0, pollIntervalMs, nullptr) != CURLM_OK)
                break;
        }

        // Starts as aborted so a cancelled or broken loop gives no reply; only a finished,
        // uncancelled transfer reads its DONE result.
        CURLcode result = CURLE_ABORTED_BY_CALLBACK;
        if (!cancelled.load() && running == 0) {
            int left = 0;
            while (const CURLMsg* message = curl_multi_info_read(multi, &left))
                if (message->msg == CURLMSG_DONE && message->easy_handle == transfer.easy())
                    result = message->data.result;
        }
        const bool replied = transfer.takeReply(result, reply);

        // Freed under the mutex so a concurrent cancel() never wakes a handle being cleaned up;
        // the null makes any later cancel() do nothing.
        const std::lock_guard<std::mutex> lock(multiMutex);
        curl_multi_remove_handle(multi, transfer.easy());
        curl_multi_cleanup(multi);
        multi = nullptr;
        return replied;
    }

    void cancel()
    {
        // The flag is set before locking so a job that has not yet reached perform's locked check
        // also sees it.
        cancelled.store(true);
        const std::lock_guard<std::mutex> lock(multiMutex);
        if (multi != nullptr)
            curl_multi_wakeup(multi);
    }
};

void RequestWorkers::start(Request request)
{
    keepLibcurlLoaded();
    auto job = std::make_shared<Job>();

    const std::lock_guard<std::mutex> lock(jobsMutex);
    for (auto it = jobs.begin(); it != jobs.end();) {
        // finished is set as run's last step, so joining here returns at once and reaps the
        // thread.
        if ((*it)->finished.load()) {
            (*it)->thread.join();
            it = jobs.erase(it);
        } else {
            ++it;
        }
    }
    // Reserving before the thread starts keeps the push_back below from failing for lack of memory
    // after a thread is already running.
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
        // Swapped out under the lock so cancelling and joining happen without jobsMutex held.
        pending.swap(jobs);
    }

    // Every job is cancelled before any is joined, so all threads wake from their polls together
    // instead of one after another.
    for (const auto& job : pending)
        job->cancel();
    for (const auto& job : pending)
        job->thread.join();
}

Backend::Backend(Frontend* frontend_, BackendSettings settings_)
    : frontend(frontend_), settings(std::move(settings_))
{
    // replyTarget outlives this Backend in pending callbacks; the pointer set here is cleared in
    // the destructor.
    replyTarget->backend = this;
    if (!isLoggingEnabled())
        return;

    clearLog();
    // Only with logging enabled is the log cleared and started with the time, product and version,
    // then host and OS.
    writeLogLine(juce::Time::getCurrentTime().toISO8601(true).toStdString(), LogLevel::plain, "");
    writeLogLine((juce::String(productName) + " v" + getVersionString()).toStdString(), LogLevel::plain, "");
    writeLogLine(escapeHtml((hostDescription() + " on " + juce::SystemStats::getOperatingSystemName() + " " + osArch).toStdString()),
                 LogLevel::plain, "");
}

Backend::~Backend()
{
    // The reply callback holds this mutex while delivering, so destruction waits for a delivery in
    // progress and later deliveries see null.
    const std::lock_guard<std::mutex> lock(replyTarget->mutex);
    replyTarget->backend = nullptr;
}

void Backend::checkForUpdate()
{
    const auto address = juce::URL(settings.serviceBase + "/v01/versioncheck.php")
                             .withParameter("p", productId)
                             .withParameter("v", getVersionString());
    // The reply lambda runs on the worker thread and captures the shared target, not this;
    // delivery is posted to the message thread, where the target is checked under its lock.
    workers.start({address, "GET", "X-From-Service: QV-" + productId + "Version",
                   [target = replyTarget](const juce::String& body) {
                       juce::MessageManager::callAsync([target, body] {
                           const std::lock_guard<std::mutex> lock(target->mutex);
                           if (target->backend != nullptr)
                               target->backend->deliverVersionCheckReply(body);
                       });
                   }});
}

void Backend::deliverVersionCheckReply(const juce::String& reply)
{
    // Replies are ignored when the Backend has no frontend.
    if (frontend != nullptr)
        frontend->handleVersionCheckReply(reply);
}

void Backend::sendStat(std::string measurementId, std::string apiSecret, juce::ReferenceCountedObjectPtr<juce::DynamicObject>& params)
{
    const juce::URL address(settings.analyticsBase + "/mp/collect?measurement_id=" + fromUtf8(measurementId)
                            + "&api_secret=" + fromUtf8(apiSecret));

    // Taken by reference, so a null pointer is replaced by a new object and the caller's object
    // receives the added properties.
    if (params == nullptr)
        params = new juce::DynamicObject();

    params->setProperty("engagement_time_msec", "1");
    params->setProperty("qv_product_name", productName);
    params->setProperty("qv_product_version", getVersionString());
    params->setProperty("qv_host_name", hostDescription());
    params->setProperty("qv_os_name", juce::SystemStats::getOperatingSystemName());
    params->setProperty("qv_os_arch", osArch);
    params->setProperty("qv_user_type", "user");

    // The params object is serialised by juce::JSON on a single line with 15 digits of precision
    // and inserted as the event's params.
    const juce::String body = "{\"client_id\":\"" + juce::String(os::uniqueDeviceId())
                              + "\",\"non_personalized_ads\":\"false\",\"events\":[{\"name\":\"qv_vst_event\",\"params\": "
                              + juce::JSON::toString(juce::var(params.get()), true, 15) + "}]}";

    postUsageEvent(address.withPOSTData(body));
}

void Backend::postUsageEvent(juce::URL request)
{
    // No reply callback, so Transfer discards the reply bytes and the request only fires.
    workers.start({std::move(request), "POST", "Content-Type: application/json", {}});
}

}  // namespace QV
