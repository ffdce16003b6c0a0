#pragma once

// The renderer's way out to the plug-in's services, kept free of JUCE: the packed resources (its
// HRTF tables) and the diagnostic log. The shell installs the real ones once, before the first
// preparation; until then no resource is found and log rows go nowhere. The installed functions
// stay in use for the life of the process (or until replaced).
//
// Threads: the lookup and writeRendererLog run on the preparation thread only. From the audio
// thread rows are posted: postRendererLog copies the row into a fixed queue without allocating,
// locking or waiting; flushRendererLog writes the queued rows, from any thread but the audio thread
// (each writeRendererLog and each preparation of the renderer flushes first, so rows keep their
// order).

namespace RNBO {

// The packed bytes of a resource and their count; null and 0 for a name it does not hold.
using RendererResourceLookup = const char* (*)(const char* name, int& size);
// One row of the diagnostic log: message, level (2 error, 6 library) and category.
using RendererLogSink = void (*)(const char* message, int level, const char* category);

namespace RendererLogLevel {
constexpr int error = 2;
constexpr int library = 6;
}  // namespace RendererLogLevel

// Installs the lookup and the log sink; null restores "nothing found" and "rows go nowhere".
void setRendererServices(RendererResourceLookup lookup, RendererLogSink sink) noexcept;

// The resource through the installed lookup; null and 0 without one.
const char* findRendererResource(const char* name, int& size);

// Writes the queued rows and then this one.
void writeRendererLog(const char* message, int level, const char* category);

// Queues a row for a later flush (dropped when the queue is full; texts are cut to fit).
void postRendererLog(const char* message, int level, const char* category) noexcept;

// Writes and removes every queued row.
void flushRendererLog();

}  // namespace RNBO
