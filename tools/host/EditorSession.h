#pragma once

// Opening and closing the plug-in's editor as a DAW does, and what the host process holds around
// it (threads, descriptors, child processes, listening sockets), read from /proc.

#include "tools/host/HostSession.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

struct ProcessResources {
    int threads = 0;
    int descriptors = 0;
    int children = 0;
    int listeningSockets = 0;
    std::vector<std::string> descriptorTargets;  // what each open descriptor refers to
    std::vector<std::string> childProcesses;     // "pid (name) state" of each

    bool operator==(const ProcessResources& other) const;
    std::string describe() const;
};

ProcessResources measureProcessResources();

struct EditorRun {
    double seconds = 5.0;          // how long each opening lasts
    int cycles = 1;                // how many times the editor is opened and closed
    int savedHeight = -1;          // when >= 0, the editor height ("ui_h") put into the plug-in's state first
    bool reportResources = false;  // print the resources before the first opening and after the last closing
    double longestSeconds = 0.0;   // when above seconds, the openings last from seconds to this, in even steps
    bool resizeBeforeClose = false;  // resize the editor, as a user does by its corner, just before each closing
    bool twoInstances = false;     // load a second instance and open both editors at once, closed by commands on stdin
    bool closeWhenTold = false;    // each opening lasts until a line "close" on stdin (`seconds` at most; none once stdin is closed)
};

// Plays a quiet tone through the plug-in in real time, as a DAW does, and meanwhile opens the editor
// in a window of its own, keeps it open while the message loop runs, and closes it (with
// resizeBeforeClose, a few milliseconds after a resize, a different number each time, so that the
// closing meets the editor while it is still answering the resize; with closeWhenTold, once stdin
// says "close", `seconds` at most). Prints "editor open at <w> x <h>" for each opening, "saved
// editor height: <h>" at the end, "parameter <index> <value>" for each parameter change the plug-in
// reports, and with reportResources "resources before: ..." and "resources after: ...".
// With twoInstances, a second instance plays too and both editors open at once, in windows titled
// "Sonivale Vevoved 1" and "... 2", for `seconds` at most or until stdin is closed; lines on stdin
// close them ("close <n>") and set parameters from the host ("set <n> <index> <value>"); the lines
// printed name the editor or instance ("editor 2 open at ...", "instance 2 parameter 1 1",
// "editor 1 closed"). Returns the process exit code.
int runEditor(HostSession& session, const EditorRun& run, std::ostream& out);

struct EditorAudioRun {
    double seconds = 4.0;      // of audio with the editor closed, and again with it open
    double pageSeconds = 5.0;  // after opening, for the editor's browser to start and show its page
    // Switch allocation counting on the calling thread on and off, and read the count.
    void (*countAllocations)(bool on) = nullptr;
    std::uint64_t (*allocationCount)() = nullptr;
};

// Plays noise through the plug-in on an audio thread paced in real time (48 kHz, blocks of 128,
// prepared for 512) and sets SPHERE and CONTOUR to new values before every block, on that thread,
// as a host plays automation; first with the editor closed, then while it opens and its
// page shows, then with it open. Counts, on the audio thread inside processBlock only, the
// system calls (tools/host/SyscallTrap.h) and allocations, and prints them for each of the three
// stretches. Returns 0 when there are none, 1 otherwise (with "FAILED: " lines naming the calls).
int runEditorAudio(HostSession& session, const EditorAudioRun& run, std::ostream& out);

// The editor height in the plug-in's saved state; -1 when it holds none.
int getSavedEditorHeight(juce::AudioPluginInstance& instance);

// Puts the editor height into the plug-in's saved state (through the host's state blob); false
// when the state holds no such setting.
bool setSavedEditorHeight(juce::AudioPluginInstance& instance, int height);
