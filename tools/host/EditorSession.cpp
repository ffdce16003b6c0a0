#include "tools/host/EditorSession.h"

#include "tools/host/SyscallTrap.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <poll.h>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

int countEntries(const char* folder)
{
    int count = 0;
    if (DIR* dir = opendir(folder)) {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        closedir(dir);
    }
    return count;
}

std::vector<std::string> listChildren()
{
    const auto self = std::to_string(getpid());
    std::vector<std::string> children;
    if (DIR* dir = opendir("/proc")) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
                continue;
            std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
            std::string line;
            std::getline(stat, line);
            // pid (name) state ppid ...: the name may hold spaces, so read after its last ')'.
            const auto close = line.rfind(')');
            if (close == std::string::npos)
                continue;
            std::istringstream fields(line.substr(close + 1));
            std::string state;
            std::string parent;
            fields >> state >> parent;
            if (parent == self)
                children.push_back(line.substr(0, close + 1) + " " + state);
        }
        closedir(dir);
    }
    return children;
}

std::set<std::string> ownSocketInodes()
{
    std::set<std::string> inodes;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(dir)) {
            char target[256]{};
            const auto path = std::string("/proc/self/fd/") + entry->d_name;
            const auto length = readlink(path.c_str(), target, sizeof(target) - 1);
            const std::string text(target, length > 0 ? static_cast<std::size_t>(length) : 0);
            if (text.rfind("socket:[", 0) == 0)
                inodes.insert(text.substr(8, text.size() - 9));
        }
        closedir(dir);
    }
    return inodes;
}

std::vector<std::string> descriptorTargets()
{
    std::vector<std::string> targets;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(dir)) {
            char target[256]{};
            const auto length = readlink((std::string("/proc/self/fd/") + entry->d_name).c_str(), target, sizeof(target) - 1);
            if (entry->d_name[0] != '.' && length > 0 && std::atoi(entry->d_name) != dirfd(dir))
                targets.push_back(std::string(entry->d_name) + " " + target);
        }
        closedir(dir);
    }
    return targets;
}

int countListeningSockets()
{
    const auto inodes = ownSocketInodes();
    int count = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream file(table);
        std::string line;
        std::getline(file, line);
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state == "0A" && inodes.count(inode) != 0)
                ++count;
        }
    }
    return count;
}

// Prints every change of a host parameter that the plug-in reports, after `prefix` ("instance 2 "
// when two instances run). The plug-in reports from threads of its own: one lock for all printers
// keeps each line whole.
class ParameterPrinter : private juce::AudioProcessorParameter::Listener {
public:
    ParameterPrinter(juce::AudioPluginInstance& plugin, std::ostream& stream, std::string linePrefix = {})
        : instance(plugin), out(stream), prefix(std::move(linePrefix))
    {
        for (auto* parameter : instance.getParameters())
            parameter->addListener(this);
    }

    ~ParameterPrinter() override
    {
        for (auto* parameter : instance.getParameters())
            parameter->removeListener(this);
    }

private:
    void parameterValueChanged(int index, float value) override
    {
        static std::mutex mutex;
        const std::lock_guard<std::mutex> lock(mutex);
        out << prefix << "parameter " << index << " " << value << std::endl;
    }
    void parameterGestureChanged(int, bool) override {}

    juce::AudioPluginInstance& instance;
    std::ostream& out;
    const std::string prefix;
};

// Plays a quiet tone through the plug-in in real time, as a DAW's audio thread does while its
// transport runs: the plug-in takes parameter changes in while it processes.
class AudioPlayer : private juce::Thread {
public:
    static constexpr double sampleRate = 48000.0;
    static constexpr int blockSize = 512;

    explicit AudioPlayer(juce::AudioPluginInstance& plugin) : juce::Thread("sonivale-host audio"), instance(plugin)
    {
        instance.releaseResources();
        instance.setRateAndBufferSizeDetails(sampleRate, blockSize);
        instance.prepareToPlay(sampleRate, blockSize);
        startThread(juce::Thread::Priority::high);
    }

    ~AudioPlayer() override
    {
        stopThread(2000);
        instance.releaseResources();
    }

private:
    void run() override
    {
        const int channels = std::max(instance.getTotalNumInputChannels(), instance.getTotalNumOutputChannels());
        juce::AudioBuffer<float> block(channels, blockSize);
        juce::MidiBuffer midi;
        double phase = 0.0;
        const auto blockMillis = 1000.0 * blockSize / sampleRate;
        auto due = juce::Time::getMillisecondCounterHiRes();
        while (!threadShouldExit()) {
            block.clear();
            for (int i = 0; i < blockSize; ++i) {
                const auto sample = static_cast<float>(0.25 * std::sin(phase));
                phase = std::fmod(phase + 2.0 * juce::MathConstants<double>::pi * 220.0 / sampleRate,
                                  2.0 * juce::MathConstants<double>::pi);
                for (int c = 0; c < std::min(2, channels); ++c)
                    block.setSample(c, i, sample);
            }
            instance.processBlock(block, midi);
            midi.clear();
            due += blockMillis;
            const auto ahead = due - juce::Time::getMillisecondCounterHiRes();
            if (ahead > 0)
                wait(static_cast<int>(ahead));
            else
                due = juce::Time::getMillisecondCounterHiRes();
        }
    }

    juce::AudioPluginInstance& instance;
};

}  // namespace

bool ProcessResources::operator==(const ProcessResources& other) const
{
    return threads == other.threads && descriptors == other.descriptors && children == other.children
           && listeningSockets == other.listeningSockets;
}

std::string ProcessResources::describe() const
{
    return "threads " + std::to_string(threads) + " descriptors " + std::to_string(descriptors) + " children "
           + std::to_string(children) + " listening " + std::to_string(listeningSockets);
}

ProcessResources measureProcessResources()
{
    ProcessResources resources;
    resources.threads = countEntries("/proc/self/task");
    // Less the one the count itself opens.
    resources.descriptors = countEntries("/proc/self/fd") - 1;
    resources.descriptorTargets = descriptorTargets();
    resources.childProcesses = listChildren();
    resources.children = static_cast<int>(resources.childProcesses.size());
    resources.listeningSockets = countListeningSockets();
    return resources;
}

namespace {

// The plug-in's own state inside the host's state blob, and where its editor height is written.
struct SavedState {
    std::unique_ptr<juce::XmlElement> head;
    juce::XmlElement* component = nullptr;
    std::string text;
    std::size_t heightStart = std::string::npos;
    std::size_t heightEnd = std::string::npos;
};

SavedState readSavedState(juce::AudioPluginInstance& instance)
{
    SavedState saved;
    juce::MemoryBlock blob;
    instance.getStateInformation(blob);
    saved.head = juce::AudioProcessor::getXmlFromBinary(blob.getData(), static_cast<int>(blob.getSize()));
    saved.component = saved.head != nullptr ? saved.head->getChildByName("IComponent") : nullptr;
    juce::MemoryBlock state;
    if (saved.component == nullptr || !state.fromBase64Encoding(saved.component->getAllSubText()))
        return saved;
    saved.text.assign(static_cast<const char*>(state.getData()), state.getSize());
    static const std::string key = "\"ui_h\": ";
    const auto at = saved.text.find(key);
    if (at == std::string::npos)
        return saved;
    saved.heightStart = at + key.size();
    saved.heightEnd = saved.heightStart;
    while (saved.heightEnd < saved.text.size()
           && (saved.text[saved.heightEnd] == '-' || (saved.text[saved.heightEnd] >= '0' && saved.text[saved.heightEnd] <= '9')))
        ++saved.heightEnd;
    return saved;
}

// The plug-in's editor in a window of its own, as a DAW shows it; closed when this ends. The window is
// centred; given a row (0, 1, ...), it goes in that row from the top of the screen instead, so that
// editors open together do not hide one another.
class EditorWindow {
public:
    explicit EditorWindow(juce::AudioPluginInstance& plugin, const juce::String& title = "Sonivale Vevoved", int row = -1)
        : instance(plugin), editor(instance.createEditorIfNeeded())
    {
        if (editor == nullptr)
            return;
        // The window reaches the display only once it has the editor's size: a window shown
        // first and sized afterwards can be reported back at a stale, smaller size by the window
        // manager, which the plug-in then takes as the user's size and saves.
        window = std::make_unique<juce::DocumentWindow>(title, juce::Colours::black, juce::DocumentWindow::closeButton, false);
        window->setUsingNativeTitleBar(true);
        window->setContentNonOwned(editor.get(), true);
        window->centreWithSize(editor->getWidth(), editor->getHeight());
        if (row >= 0)
            window->setTopLeftPosition(window->getX(), 40 + row * (editor->getHeight() + 80));
        window->addToDesktop();
        window->setVisible(true);
    }

    ~EditorWindow()
    {
        if (window != nullptr)
            window->clearContentComponent();
        window.reset();
        if (editor != nullptr)
            instance.editorBeingDeleted(editor.get());
    }

    bool isOpen() const noexcept { return window != nullptr; }
    std::string size() const { return std::to_string(editor->getWidth()) + " x " + std::to_string(editor->getHeight()); }

    // As a user dragging the corner by a few pixels: taller on even steps, back on odd ones (the
    // plug-in keeps its proportions and its limits).
    void resize(int step)
    {
        const int change = step % 2 == 0 ? 8 : -8;
        editor->setSize(editor->getWidth() + 4 * change, editor->getHeight() + change);
    }

private:
    juce::AudioPluginInstance& instance;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    std::unique_ptr<juce::DocumentWindow> window;
};

}  // namespace

int getSavedEditorHeight(juce::AudioPluginInstance& instance)
{
    const auto saved = readSavedState(instance);
    if (saved.heightStart == std::string::npos)
        return -1;
    return std::atoi(saved.text.substr(saved.heightStart, saved.heightEnd - saved.heightStart).c_str());
}

bool setSavedEditorHeight(juce::AudioPluginInstance& instance, int height)
{
    auto saved = readSavedState(instance);
    if (saved.heightStart == std::string::npos)
        return false;
    saved.text.replace(saved.heightStart, saved.heightEnd - saved.heightStart, std::to_string(height));
    saved.component->deleteAllTextElements();
    saved.component->addTextElement(juce::MemoryBlock(saved.text.data(), saved.text.size()).toBase64Encoding());
    juce::MemoryBlock changed;
    juce::AudioProcessor::copyXmlToBinary(*saved.head, changed);
    instance.setStateInformation(changed.getData(), static_cast<int>(changed.getSize()));
    return true;
}

namespace {

// Lets whatever loading the plug-ins started end, and measures what the process holds. With
// `warmUp`, each instance's editor is opened and closed once before the count: the plug-in's JUCE
// starts its timer thread the first time one of its timers runs (the editor's) and keeps it for as
// long as the module is loaded.
ProcessResources settleAndMeasure(const std::vector<juce::AudioPluginInstance*>& instances, bool warmUp)
{
    auto* messages = juce::MessageManager::getInstance();
    // The host's own connection to the display is made once, before the count.
    juce::Desktop::getInstance().getDisplays();
    // Whatever loading the plug-in started (its usage event among them) ends first.
    messages->runDispatchLoopUntil(1000);
    if (warmUp) {
        for (auto* instance : instances) {
            EditorWindow opening(*instance);
            messages->runDispatchLoopUntil(500);
        }
        messages->runDispatchLoopUntil(1000);
    }
    return measureProcessResources();
}

// Prints what the process holds once the editors are closed, beside `before`, and what is new.
void reportResourcesAfter(const ProcessResources& before, std::ostream& out)
{
    auto* messages = juce::MessageManager::getInstance();
    // Threads that served the editor end shortly after it; give them a bounded while.
    auto after = measureProcessResources();
    for (int i = 0; i < 100 && !(after == before); ++i) {
        messages->runDispatchLoopUntil(100);
        after = measureProcessResources();
    }
    out << "resources after: " << after.describe() << std::endl;
    for (const auto& target : after.descriptorTargets)
        if (std::find(before.descriptorTargets.begin(), before.descriptorTargets.end(), target) == before.descriptorTargets.end())
            out << "new descriptor: " << target << std::endl;
    for (const auto& child : after.childProcesses)
        if (std::find(before.childProcesses.begin(), before.childProcesses.end(), child) == before.childProcesses.end())
            out << "new child process: " << child << std::endl;
}

// Lines from stdin, read without waiting, one at a time.
class CommandReader {
public:
    // Whether stdin may still bring lines (false once it is closed).
    bool isOpen() const noexcept { return open; }

    // The next whole line that has come, if any. A line longer than any command is not one: what
    // has come of it is handed out as a line of its own.
    std::optional<std::string> next()
    {
        while (open) {
            pollfd input{STDIN_FILENO, POLLIN, 0};
            if (poll(&input, 1, 0) <= 0)
                break;
            char chunk[1024];
            const auto got = read(STDIN_FILENO, chunk, sizeof(chunk));
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                break;
            if (got <= 0) {
                open = false;  // closed: no more commands
                break;
            }
            pending.append(chunk, static_cast<std::size_t>(got));
        }
        const auto end = pending.find('\n');
        if (end == std::string::npos && pending.size() <= maxLine)
            return std::nullopt;
        const auto length = std::min(end, pending.size());
        std::string line = pending.substr(0, length);
        pending.erase(0, length + (end == std::string::npos ? 0 : 1));
        return line;
    }

private:
    static constexpr std::size_t maxLine = 256;
    std::string pending;
    bool open = true;
};

// Runs the message loop in turns of 20 ms, handing each line that comes on stdin to `handle`, until
// `handle` says it is done (returns true), `millis` pass or stdin is closed.
void runTakingCommands(CommandReader& commands, double millis, const std::function<bool(const std::string&)>& handle)
{
    auto* messages = juce::MessageManager::getInstance();
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + millis;
    while (commands.isOpen() && juce::Time::getMillisecondCounterHiRes() < deadline) {
        messages->runDispatchLoopUntil(20);
        while (const auto line = commands.next())
            if (handle(*line))
                return;
    }
}

// One command for the two editors: "close <n>" closes editor n; "set <n> <index> <value>" sets
// instance n's parameter of that index to a normalised value, as a host's automation or its own
// control does. Each is answered with one line; one that cannot be carried out says why.
void runCommand(const std::string& line, const std::array<juce::AudioPluginInstance*, 2>& instances,
                std::array<std::unique_ptr<EditorWindow>, 2>& windows, std::ostream& out)
{
    std::istringstream words(line);
    std::string verb, rest;
    int number = 0;
    words >> verb >> number;
    const bool known = number == 1 || number == 2;
    const auto which = static_cast<std::size_t>(number - 1);
    if (verb == "close" && known && !(words >> rest)) {
        if (windows[which] == nullptr) {
            out << "command '" << line << "': editor " << number << " is not open" << std::endl;
            return;
        }
        windows[which].reset();
        out << "editor " << number << " closed" << std::endl;
        return;
    }
    int index = -1;
    float value = -1.0f;
    if (verb == "set" && known && words >> index >> value && !(words >> rest)) {
        const auto& parameters = instances[which]->getParameters();
        if (index < 0 || index >= parameters.size() || !(value >= 0.0f && value <= 1.0f)) {
            out << "command '" << line << "': instance " << number << " has parameters 0 to " << parameters.size() - 1
                << ", with values from 0 to 1" << std::endl;
            return;
        }
        parameters[index]->setValue(value);
        out << "instance " << number << " set parameter " << index << " " << value << std::endl;
        return;
    }
    out << "command '" << line << "' is not one of: close <1|2>, set <1|2> <parameter index> <value 0 to 1>" << std::endl;
}

// Two instances of the plug-in, as on two tracks of a DAW, both playing, with both editors open at
// once in one host (whose views share JUCE's one run loop); stdin closes them one at a time and
// sets parameters (runCommand). What is still open when stdin closes, or time is up, is closed.
int runTwoEditors(HostSession& session, const EditorRun& run, std::ostream& out)
{
    std::unique_ptr<juce::AudioPluginInstance> second;
    try {
        second = session.createAnotherInstance(AudioPlayer::sampleRate, AudioPlayer::blockSize);
    } catch (const std::exception& e) {
        out << e.what() << std::endl;
        return 1;
    }
    const std::array<juce::AudioPluginInstance*, 2> instances{&session.getInstance(), second.get()};
    for (auto* instance : instances) {
        if (run.savedHeight >= 0 && !setSavedEditorHeight(*instance, run.savedHeight)) {
            out << "the plug-in's state holds no editor height" << std::endl;
            return 1;
        }
    }
    ParameterPrinter firstPrinter(*instances[0], out, "instance 1 ");
    ParameterPrinter secondPrinter(*instances[1], out, "instance 2 ");
    AudioPlayer firstPlayer(*instances[0]);
    AudioPlayer secondPlayer(*instances[1]);
    const auto before = settleAndMeasure({instances.begin(), instances.end()}, run.reportResources);
    if (run.reportResources)
        out << "resources before: " << before.describe() << std::endl;

    std::array<std::unique_ptr<EditorWindow>, 2> windows;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        windows[i] = std::make_unique<EditorWindow>(*instances[i], "Sonivale Vevoved " + juce::String(i + 1), static_cast<int>(i));
        if (!windows[i]->isOpen()) {
            out << "the plug-in has no editor" << std::endl;
            return 1;
        }
        out << "editor " << i + 1 << " open at " << windows[i]->size() << std::endl;
    }

    CommandReader commands;
    runTakingCommands(commands, 1000.0 * run.seconds, [&](const std::string& line) {
        runCommand(line, instances, windows, out);
        return windows[0] == nullptr && windows[1] == nullptr;
    });
    for (std::size_t i = 0; i < windows.size(); ++i) {
        if (windows[i] != nullptr) {
            windows[i].reset();
            out << "editor " << i + 1 << " closed" << std::endl;
        }
    }
    if (run.reportResources)
        reportResourcesAfter(before, out);
    return 0;
}

}  // namespace

int runEditor(HostSession& session, const EditorRun& run, std::ostream& out)
{
    if (run.twoInstances)
        return runTwoEditors(session, run, out);
    auto& instance = session.getInstance();
    if (run.savedHeight >= 0 && !setSavedEditorHeight(instance, run.savedHeight)) {
        out << "the plug-in's state holds no editor height" << std::endl;
        return 1;
    }
    ParameterPrinter printer(instance, out);
    AudioPlayer player(instance);
    auto* messages = juce::MessageManager::getInstance();
    const auto keepOpenMillis = static_cast<int>(1000.0 * run.seconds);

    const auto before = settleAndMeasure({&instance}, run.reportResources);
    if (run.reportResources)
        out << "resources before: " << before.describe() << std::endl;

    CommandReader commands;
    for (int cycle = 0; cycle < run.cycles; ++cycle) {
        {
            EditorWindow window(instance);
            if (!window.isOpen()) {
                out << "the plug-in has no editor" << std::endl;
                return 1;
            }
            out << "editor open at " << window.size() << std::endl;
            const int lifeMillis = run.longestSeconds > run.seconds && run.cycles > 1
                                       ? static_cast<int>(1000.0 * (run.seconds + (run.longestSeconds - run.seconds) * cycle / (run.cycles - 1)))
                                       : keepOpenMillis;
            if (run.closeWhenTold)
                // Once stdin is closed, nobody is left to say "close": the opening ends at once.
                runTakingCommands(commands, lifeMillis, [&out](const std::string& line) {
                    if (line == "close")
                        return true;
                    out << "command '" << line << "' is not close" << std::endl;
                    return false;
                });
            else
                messages->runDispatchLoopUntil(lifeMillis);
            if (run.resizeBeforeClose) {
                // The plug-in answers a resize over a few turns of the message loop (its windows
                // move, the X server reports it, the reports are handled): the closing comes after
                // none to five of them, a different number each time, each a little later than the
                // X server's answer.
                window.resize(cycle);
                for (int turn = 0; turn < cycle % 6; ++turn) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    messages->runDispatchLoopUntil(0);
                }
            }
        }
        out << "editor closed" << std::endl;
    }
    out << "saved editor height: " << getSavedEditorHeight(instance) << std::endl;

    if (run.reportResources)
        reportResourcesAfter(before, out);
    return 0;
}

namespace {

struct Stretch {
    const char* name;
    std::atomic<std::uint64_t> blocks{0}, automations{0}, allocations{0};
};

}  // namespace

int runEditorAudio(HostSession& session, const EditorAudioRun& run, std::ostream& out)
{
    constexpr double rate = 48000.0;
    constexpr int prepared = 512;
    constexpr int blockSize = 128;
    enum { closed, opening, open, stopping };
    std::array<Stretch, 3> stretches{{{"editor closed"}, {"editor opening"}, {"editor open"}}};

    auto& instance = session.getInstance();
    std::array<juce::AudioProcessorParameter*, 2> modes{};
    for (auto* parameter : instance.getParameters())
        for (std::size_t i = 0; i < modes.size(); ++i)
            if (parameter->getName(64) == (i == 0 ? "SPHERE" : "CONTOUR"))
                modes[i] = parameter;
    if (modes[0] == nullptr || modes[1] == nullptr) {
        out << "FAILED: the plug-in has no SPHERE or CONTOUR parameter" << std::endl;
        return 1;
    }
    if (const auto error = syscall_trap::installHandler(); !error.empty()) {
        out << "FAILED: cannot count system calls: " << error << std::endl;
        return 1;
    }

    instance.releaseResources();
    instance.setRateAndBufferSizeDetails(rate, prepared);
    instance.prepareToPlay(rate, prepared);
    // The audio thread allocates nothing of its own: its first allocation, should the plug-in
    // make one, is made inside processBlock, with whatever system calls it takes.
    const int channels = std::max({2, instance.getTotalNumInputChannels(), instance.getTotalNumOutputChannels()});
    juce::AudioBuffer<float> block(channels, blockSize);
    juce::MidiBuffer midi;
    // JUCE 7.0.5's VST3 hosting fills its lists of channel pointers on the first block an
    // instance processes (the host's allocations, not the plug-in's); that block runs here.
    block.clear();
    instance.processBlock(block, midi);
    auto* messages = juce::MessageManager::getInstance();
    // The host's own connection to the display is made before the audio starts.
    juce::Desktop::getInstance().getDisplays();

    std::atomic<int> stage{closed};
    std::atomic<bool> finished{false};
    std::string trapError;
    std::thread audio([&] {
        trapError = syscall_trap::trapThisThread();
        if (trapError.empty()) {
            std::mt19937 generator(7);
            std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
            const auto start = std::chrono::steady_clock::now();
            std::int64_t done = 0;
            int automation = 0;
            for (int now = stage.load(); now != stopping; now = stage.load()) {
                auto& stretch = stretches[static_cast<std::size_t>(now)];
                // A new value for both before every block: JUCE's hosting hands each change to the
                // plug-in's processor with the block and to its edit controller on the message
                // thread, so the two meet inside the plug-in as often as they can.
                modes[0]->setValue(0.5f * static_cast<float>(automation % 3));
                modes[1]->setValue(0.5f * static_cast<float>((automation + 1) % 3));
                ++automation;
                ++stretch.automations;
                for (int c = 0; c < channels; ++c)
                    for (int i = 0; i < blockSize; ++i)
                        block.setSample(c, i, noise(generator));
                std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          std::chrono::duration<double>(static_cast<double>(done + blockSize) / rate)));

                const std::uint64_t allocationsBefore = run.allocationCount != nullptr ? run.allocationCount() : 0;
                if (run.countAllocations != nullptr)
                    run.countAllocations(true);
                syscall_trap::countOnThisThread(now);
                instance.processBlock(block, midi);
                syscall_trap::countOnThisThread(-1);
                if (run.countAllocations != nullptr)
                    run.countAllocations(false);
                if (run.allocationCount != nullptr)
                    stretch.allocations += run.allocationCount() - allocationsBefore;
                midi.clear();
                ++stretch.blocks;
                done += blockSize;
            }
        }
        finished.store(true);
    });

    out << "audio: " << rate << " Hz, blocks of " << blockSize << " (prepared " << prepared << "), noise in, SPHERE and CONTOUR set "
           "before every block"
        << std::endl;
    const auto seconds = static_cast<int>(1000.0 * run.seconds);
    messages->runDispatchLoopUntil(seconds);
    bool hasEditor = false;
    {
        stage.store(opening);
        EditorWindow window(instance);
        hasEditor = window.isOpen();
        if (hasEditor) {
            out << "editor open at " << window.size() << std::endl;
            messages->runDispatchLoopUntil(static_cast<int>(1000.0 * run.pageSeconds));
            stage.store(open);
            messages->runDispatchLoopUntil(seconds);
        }
        stage.store(stopping);
        // The audio thread ends after the block it is in; the editor stays open until then.
        for (int i = 0; i < 50 && !finished.load(); ++i)
            messages->runDispatchLoopUntil(100);
    }
    if (!finished.load()) {
        out << "FAILED: the audio thread did not return from processBlock within 5 s" << std::endl;
        std::_Exit(1);
    }
    audio.join();
    instance.releaseResources();

    if (!trapError.empty()) {
        out << "FAILED: cannot count system calls on the audio thread: " << trapError << std::endl;
        return 1;
    }
    bool clean = hasEditor;
    if (!hasEditor)
        out << "FAILED: the plug-in has no editor" << std::endl;
    for (std::size_t i = 0; i < stretches.size(); ++i) {
        const auto& stretch = stretches[i];
        const auto calls = syscall_trap::counts(static_cast<int>(i));
        std::uint64_t callCount = 0;
        for (const auto& call : calls)
            callCount += call.second;
        out << stretch.name << ": " << stretch.blocks.load() << " blocks, " << stretch.automations.load() << " automation points; inside processBlock "
            << callCount << " system calls, " << stretch.allocations.load() << " allocations" << std::endl;
        if (callCount > 0) {
            out << "FAILED: " << stretch.name << ": the audio thread made " << callCount << " system calls inside processBlock: "
                << syscall_trap::describe(calls) << std::endl;
            clean = false;
        }
        if (stretch.allocations.load() > 0) {
            out << "FAILED: " << stretch.name << ": the audio thread made " << stretch.allocations.load() << " allocations inside processBlock"
                << std::endl;
            clean = false;
        }
    }
    return clean ? 0 : 1;
}
