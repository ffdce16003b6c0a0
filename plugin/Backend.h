#pragma once

// The plug-in's link to online services: the usage event sent to the analytics collect endpoint
// (Google Analytics 4 Measurement Protocol), the update check, and the first rows of the diagnostic
// log. Requests run on worker threads that the backend owns; destroying it aborts them and joins them.

#include "plugin/PluginIdentity.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QV {

// Receives the results of online requests on the message thread. Not deleted through this interface.
class Frontend {
public:
    virtual void handleVersionCheckReply(const juce::String& reply) = 0;

protected:
    ~Frontend() = default;
};

// Where requests go. The production value is HTTPS; tests point it at a server on the loopback address.
struct BackendSettings {
    // Scheme and host of the analytics collect endpoint, without a trailing "/".
    juce::String analyticsBase{"https://www.google-analytics.com"};
    // Scheme and host of the maker's web service (the update check), without a trailing "/".
    juce::String serviceBase{"https://service.veltrane.com"};
};

// HTTP requests on worker threads owned by this object, one thread per request, made with libcurl.
// A request sends its URL (with its post data, if any) and its extra headers, allowing 10000 ms to
// connect and following at most 5 redirects. With onReply set, a reply with status 200 is read (at
// most maxReplyBytes; a longer one is dropped) and handed to onReply on the worker thread; every
// other outcome, and every reply without onReply, is dropped silently.
// Destruction aborts every pending request wherever it is (connecting, sending, waiting for the
// reply) and joins the threads, so it returns within milliseconds and no thread of ours runs after.
// libcurl itself is kept loaded for the rest of the process: a name lookup still running when its
// request is aborted finishes on libcurl's own resolver thread.
class RequestWorkers {
public:
    static constexpr int maxReplyBytes = 64 * 1024;

    struct Request {
        juce::URL url;
        juce::String command;  // "POST" or "GET"; POST sends the URL's post data as the body
        juce::String extraHeaders;
        std::function<void(const juce::String& body)> onReply;
    };

    RequestWorkers() = default;
    ~RequestWorkers();

    RequestWorkers(const RequestWorkers&) = delete;
    RequestWorkers& operator=(const RequestWorkers&) = delete;

    // Starts the request and returns at once; thread-safe.
    void start(Request request);

private:
    struct Job;

    std::mutex jobsMutex;
    std::vector<std::shared_ptr<Job>> jobs;
};

class Backend {
public:
    // Keeps frontend (not owned). When logging is on, empties the log and writes the start-up rows:
    // the local time (ISO 8601), the product name and version, and the host and operating system.
    // Touches no network.
    explicit Backend(Frontend* frontend, BackendSettings settings = {});
    ~Backend();

    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    // Adds the product, host and system properties to params (a property it already has keeps its
    // place and takes the new value; a null params gets a new object), then POSTs one usage event
    // "qv_vst_event" with params to <analyticsBase>/mp/collect on a worker thread. Returns at once.
    void sendStat(std::string measurementId, std::string apiSecret, juce::ReferenceCountedObjectPtr<juce::DynamicObject>& params);

    // Asks <serviceBase>/v01/versioncheck.php?p=KPX&v=1.0.2.0 (header "X-From-Service:
    // QV-KPXVersion") on a worker thread and returns at once. A reply with status 200 reaches the
    // frontend's handleVersionCheckReply on the message thread, unless this backend is gone by then.
    void checkForUpdate();

private:
    void postUsageEvent(juce::URL request);
    void deliverVersionCheckReply(const juce::String& reply);

    Frontend* const frontend;
    const BackendSettings settings;
    const juce::String productId{PluginIdentity::serviceProductId};
    // What a reply on its way to the message thread reaches: this backend, until its destructor
    // clears it. The destructor may run on any thread (the host's, while the message thread runs
    // the plug-in's own loop): a delivery holds the lock for as long as it runs, so the destructor
    // waits for one in progress, and replies still on their way after it are dropped.
    struct ReplyTarget {
        std::mutex mutex;
        Backend* backend = nullptr;
    };
    const std::shared_ptr<ReplyTarget> replyTarget = std::make_shared<ReplyTarget>();
    RequestWorkers workers;  // last: its threads are stopped before anything else goes
};

}  // namespace QV
