// sonivale-host: loads a VST3 bundle as a DAW does and runs audio through it.
//
//   sonivale-host <bundle.vst3> [--in input.wav] [--out output.wav] [--rate 48000] [--block 512] [--seconds 4]
//   sonivale-host <bundle.vst3> --info
//   sonivale-host <bundle.vst3> --stress <seconds of audio> [--realtime <seconds>] [--seed n] [--stretch-ops n]
//   sonivale-host <bundle.vst3> --flood <seconds> [--flood-values-only]
//   sonivale-host <bundle.vst3> --editor <seconds> [--cycles n] [--longest seconds | --close-when-told]
//                 [--resize-before-close] [--ui-h height] [--report-resources]
//   sonivale-host <bundle.vst3> --editor <seconds> --two-instances [--ui-h height] [--report-resources]
//   sonivale-host <bundle.vst3> --editor-audio <seconds> [--page-seconds s]
//   sonivale-host <bundle.vst3> --oversize
//   sonivale-host <bundle.vst3> --suspended-load <edits>
//
// Without a mode option it renders --in, or a demo signal (decaying noise bursts over a slow sine
// sweep), at 8 to 384 kHz (the renderer is heard at the rates it has HRTF tables for: 44.1, 48,
// 88.2, 96 and 192 kHz), in blocks of 1 to 65536 samples, at most 10 minutes of it.
// --stress runs random segments, then with --realtime that many seconds of paced segments as an
// audio device drives a plug-in, and checks them (Stress.h); exit 1 on a failure, each named with
// its seed; --stretch-ops sets the operations in each stretch with no blocks (0: none). --flood
// times paced blocks while the message thread floods the parameters, and fails (exit 1) when the
// flooded blocks overrun more often than the baseline ones or the last values set are lost
// (Flood.h; --flood-values-only leaves out the timing). --editor shows the plug-in's editor
// (needs a display). --editor-audio plays paced, automated audio with the editor closed, opening
// and open, and fails (exit 1) on any system call or allocation on the audio thread inside
// processBlock (EditorSession.h; needs a display). --oversize sends blocks larger than prepared
// and fails (exit 1) unless they give the output of their slices of the prepared size bit for bit
// (Oversize.h). --suspended-load edits SPHERE that many times with no block, loads a preset and
// resumes, and fails (exit 1) unless the preset is in force throughout (SuspendedLoad.h).
//
// Before the plug-in loads, the command line is checked against the option table
// (CommandLine.cpp), and what it names: the bundle is a VST3 bundle folder holding this machine's
// library; --in is a WAV file the plug-in can render (a file cut short of the samples its header
// gives, or whose header says 0, is rendered as far as it goes, with a line on stderr saying so)
// and --out can be written without losing it; the editor modes have a display with a window
// manager (DisplayCheck.h), and the other modes never open one. Anything refused gets one line on
// stderr naming it, and exit 2; so does a library that JUCE's hosting then finds no plug-in in, or
// cannot load.

#include "tools/host/AllocationHook.h"
#include "tools/host/CommandLine.h"
#include "tools/host/DisplayCheck.h"
#include "tools/host/EditorSession.h"
#include "tools/host/Flood.h"
#include "tools/host/HostSession.h"
#include "tools/host/Oversize.h"
#include "tools/host/Stress.h"
#include "tools/host/SuspendedLoad.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

juce::AudioBuffer<float> demoSignal(double sampleRate, double seconds)
{
    const auto total = static_cast<int>(demoSamples(sampleRate, seconds));
    juce::AudioBuffer<float> signal(2, total);
    juce::Random random(1234);
    double phase = 0.0;
    for (int i = 0; i < total; ++i) {
        const double t = i / sampleRate;
        const double frequency = 110.0 * std::pow(2.0, 3.0 * t / seconds);
        phase += 2.0 * juce::MathConstants<double>::pi * frequency / sampleRate;
        const double burstAge = std::fmod(t, 0.5);
        const double burst = std::exp(-burstAge * 12.0) * (random.nextFloat() * 2.0f - 1.0f);
        const bool left = static_cast<int>(t / 0.5) % 2 == 0;
        const float tone = static_cast<float>(0.15 * std::sin(phase));
        signal.setSample(0, i, tone + static_cast<float>((left ? 0.5 : 0.2) * burst));
        signal.setSample(1, i, tone + static_cast<float>((left ? 0.2 : 0.5) * burst));
    }
    return signal;
}

// The exit status of a command line refused before anything runs.
constexpr int refusedStatus = 2;

std::string formatNumber(double value)
{
    std::ostringstream text;
    text.precision(10);
    text << value;
    return text.str();
}

int refuse(const std::string& why)
{
    std::cerr << "sonivale-host: " << why << std::endl;
    return refusedStatus;
}

// Whether the path names a regular file (after its links). JUCE's existsAsFile() holds for
// anything that is not a folder, FIFOs and devices among them.
bool isRegularFile(const juce::File& file)
{
    std::error_code error;
    return std::filesystem::is_regular_file(file.getFullPathName().toStdString(), error);
}

// Whether the path names a folder (after its links). JUCE's isDirectory() tests one bit of the
// file's type, which sockets and block devices have too.
bool isFolder(const juce::File& file)
{
    std::error_code error;
    return std::filesystem::is_directory(file.getFullPathName().toStdString(), error);
}

// What a path that exists but is neither a file nor a folder names: reading a FIFO waits for a
// writer that may never come, and writing over a device or a FIFO would remove it.
std::string kindOfSpecialFile(const juce::File& file)
{
    std::error_code error;
    switch (std::filesystem::status(file.getFullPathName().toStdString(), error).type()) {
    case std::filesystem::file_type::fifo:
        return "a FIFO";
    case std::filesystem::file_type::socket:
        return "a socket";
    case std::filesystem::file_type::character:
    case std::filesystem::file_type::block:
        return "a device";
    default:
        return "not a file";
    }
}

// Why the bundle cannot be loaded ("" when it can), found before JUCE's VST3 hosting tries: on Linux
// it loads Contents/<machine>-linux/<bundle name>.so of a folder whose name ends in .vst3, with
// dlopen as here, and asks it for its factory. Loading it here names what is wrong (the loader's
// own words: a missing dependency, a file that is no library) where JUCE says only that it found
// no plug-in. The library stays loaded: JUCE's hosting opens the same one next.
std::string checkBundle(const juce::File& bundle, const std::string& given)
{
    if (!bundle.exists())
        return "bundle " + given + " does not exist";
    if (!isFolder(bundle))
        return "bundle " + given + " is " + (isRegularFile(bundle) ? "a file" : kindOfSpecialFile(bundle))
            + ", not a VST3 bundle (a folder whose name ends in .vst3)";
    if (!bundle.hasFileExtension(".vst3"))
        return "bundle " + given + " is a folder whose name does not end in .vst3, not a VST3 bundle";
    utsname machine{};
    const std::string library = "Contents/" + std::string(uname(&machine) == 0 ? machine.machine : "") + "-linux/"
        + bundle.getFileNameWithoutExtension().toStdString() + ".so";
    const auto libraryFile = bundle.getChildFile(library);
    if (!isRegularFile(libraryFile))
        return "bundle " + given + " holds no plug-in for this machine: it has no " + library;
    void* module = dlopen(libraryFile.getFullPathName().toRawUTF8(), RTLD_LOCAL | RTLD_NOW);
    if (module == nullptr) {
        std::string why = dlerror();
        std::replace(why.begin(), why.end(), '\n', ' ');
        return "bundle " + given + ": its " + library + " cannot be loaded: " + why;
    }
    if (dlsym(module, "GetPluginFactory") == nullptr)
        return "bundle " + given + ": its " + library + " is not a VST3 module (it has no GetPluginFactory)";
    return {};
}

// A stream that gives its own bytes for the start of another: a header mended in memory, say.
class MendedStartStream final : public juce::InputStream {
public:
    MendedStartStream(std::unique_ptr<juce::InputStream> rest, juce::MemoryBlock mendedStart)
        : source(std::move(rest)), start(std::move(mendedStart))
    {
    }

    juce::int64 getTotalLength() override { return source->getTotalLength(); }
    bool isExhausted() override { return position >= getTotalLength(); }
    juce::int64 getPosition() override { return position; }

    bool setPosition(juce::int64 newPosition) override
    {
        position = juce::jlimit<juce::int64>(0, getTotalLength(), newPosition);
        return true;
    }

    int read(void* destination, int bytes) override
    {
        auto* out = static_cast<char*>(destination);
        int done = 0;
        if (position < static_cast<juce::int64>(start.getSize())) {
            done = static_cast<int>(std::min<juce::int64>(bytes, static_cast<juce::int64>(start.getSize()) - position));
            start.copyTo(out, static_cast<int>(position), static_cast<std::size_t>(done));
            position += done;
        }
        if (done < bytes && source->setPosition(position)) {
            const int more = source->read(out + done, bytes - done);
            position += std::max(more, 0);
            done += std::max(more, 0);
        }
        return done;
    }

private:
    std::unique_ptr<juce::InputStream> source;
    juce::MemoryBlock start;
    juce::int64 position = 0;
};

// The header of a WAV file whose recorder stopped before it finished it: the RIFF chunk's size and
// the data chunk's both still 0, the samples after them. Returns the header, up to the samples,
// with those sizes set to what the file holds (the samples run to its end), or nothing when the
// header is not such. JUCE's reader takes such a file for no WAV file at all.
juce::MemoryBlock unfinishedHeader(juce::InputStream& in)
{
    const auto id = [](const char* name) { return static_cast<int>(juce::ByteOrder::littleEndianInt(name)); };
    const auto total = in.getTotalLength();
    if (in.readInt() != id("RIFF") || in.readInt() != 0 || in.readInt() != id("WAVE"))
        return {};
    while (in.getPosition() + 8 <= total) {
        const int type = in.readInt();
        const auto size = static_cast<juce::uint32>(in.readInt());
        const auto samples = in.getPosition();
        if (type != id("data")) {
            in.setPosition(samples + size + (size & 1));
            continue;
        }
        if (size != 0)
            return {};
        juce::MemoryBlock header;
        in.setPosition(0);
        if (in.readIntoMemoryBlock(header, static_cast<ssize_t>(samples)) != static_cast<std::size_t>(samples))
            return {};
        const auto setSize = [&header](juce::int64 at, juce::int64 bytes) {
            const auto value = juce::ByteOrder::swapIfBigEndian(static_cast<juce::uint32>(std::min<juce::int64>(bytes, 0xffffffff)));
            header.copyFrom(&value, static_cast<int>(at), sizeof value);
        };
        setSize(4, total - 8);
        setSize(samples - 4, total - samples);
        return header;
    }
    return {};
}

// Reads the input file whole; returns why it cannot be rendered ("" when it can). A file that ends
// before the samples its header gives (a copy cut short), or whose header says 0 of them (a
// recording never finished), is read as far as it goes, whole frames only, and `note` says so.
std::string readInput(const juce::File& file, const std::string& given, juce::AudioBuffer<float>& buffer, double& sampleRate, std::string& note)
{
    if (isFolder(file))
        return "--in: " + given + " is a folder, not a WAV file";
    if (!file.exists())
        return "--in: " + given + " does not exist";
    if (!isRegularFile(file))
        return "--in: " + given + " is " + kindOfSpecialFile(file) + ", not a WAV file";
    std::unique_ptr<juce::InputStream> stream = file.createInputStream();
    if (stream == nullptr)
        return "--in: cannot open " + given;
    auto header = unfinishedHeader(*stream);
    const bool unfinished = !header.isEmpty();
    if (unfinished)
        stream = std::make_unique<MendedStartStream>(std::move(stream), std::move(header));
    stream->setPosition(0);
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(stream.release(), true));
    if (reader == nullptr)
        return "--in: " + given + " is not a WAV file";
    if (!optionAllows("--rate", reader->sampleRate))
        return "--in: " + given + " is at " + formatNumber(reader->sampleRate) + " Hz; the plug-in renders at " + optionRange("--rate") + " Hz";
    if (reader->numChannels < 1 || reader->numChannels > 2)
        return "--in: " + given + " has " + std::to_string(reader->numChannels) + " channels; the plug-in takes 1 or 2";
    // A map of the file covers only the bytes it has, so the samples it maps are those it holds.
    std::int64_t held = reader->lengthInSamples;
    if (std::unique_ptr<juce::MemoryMappedAudioFormatReader> mapped(wav.createMemoryMappedReader(file)); mapped != nullptr)
        held = mapped->mapEntireFile() ? mapped->getMappedSection().getEnd() : 0;
    if (held < 1)
        return "--in: " + given + " holds no sample";
    const double seconds = static_cast<double>(held) / reader->sampleRate;
    if (!optionAllows("--seconds", seconds))
        return "--in: " + given + " lasts " + formatNumber(seconds) + " s; the harness renders " + optionRange("--seconds") + " s";
    if (unfinished)
        note = "--in: " + given + " holds " + std::to_string(held)
            + " samples, other than the 0 its header gives (its header was never finished); rendering the " + std::to_string(held);
    else if (held < reader->lengthInSamples)
        note = "--in: " + given + " holds " + std::to_string(held) + " samples, fewer than the " + std::to_string(reader->lengthInSamples)
            + " its header gives (it is cut short); rendering the " + std::to_string(held);
    buffer.setSize(static_cast<int>(reader->numChannels), static_cast<int>(held));
    if (!reader->read(&buffer, 0, buffer.getNumSamples(), 0, true, true))
        return "--in: cannot read the samples of " + given;
    sampleRate = reader->sampleRate;
    return {};
}

// The name of the hidden file beside the output that the output is written into: short and of one
// length, so that it fits beside a name as long as the file system takes (JUCE's TemporaryFile
// names it after the output, 14 bytes longer).
juce::String hiddenName(juce::uint32 random)
{
    return ".sv-" + juce::String::toHexString(static_cast<juce::int64>(random)).paddedLeft('0', 8) + ".tmp";
}

// Why the output file cannot be written without losing something ("" when it can).
std::string checkOutput(const juce::File& file, const std::string& given, const juce::File& input)
{
    if (isFolder(file))
        return "--out: " + given + " is a folder";
    if (file.exists() && !isRegularFile(file))
        return "--out: " + given + " is " + kindOfSpecialFile(file) + ", not a file; the harness writes a WAV file";
    if (!isFolder(file.getParentDirectory()))
        return "--out: the folder of " + given + " does not exist";
    const auto folder = file.getParentDirectory().getFullPathName();
    const auto name = static_cast<long>(file.getFileName().getNumBytesAsUTF8());
    if (const long longest = pathconf(folder.toRawUTF8(), _PC_NAME_MAX); longest > 0 && name > longest)
        return "--out: " + given + ": " + std::strerror(ENAMETOOLONG) + " (" + std::to_string(name) + " bytes; its file system takes at most "
            + std::to_string(longest) + ")";
    const auto path = std::max(file.getFullPathName().getNumBytesAsUTF8(), file.getParentDirectory().getChildFile(hiddenName(0)).getFullPathName().getNumBytesAsUTF8());
    if (path >= PATH_MAX)
        return "--out: " + given + ": " + std::strerror(ENAMETOOLONG) + " (it or its temporary copy needs a path of " + std::to_string(path)
            + " bytes; at most " + std::to_string(PATH_MAX - 1) + " are taken)";
    std::error_code error;
    if (input != juce::File() && std::filesystem::equivalent(file.getFullPathName().toStdString(), input.getFullPathName().toStdString(), error))
        return "--out: " + given + " is the input file; writing it would lose it";
    if (!(file.existsAsFile() ? file.hasWriteAccess() : file.getParentDirectory().hasWriteAccess()))
        return "--out: " + given + " cannot be written";
    return {};
}

// Writes the WAV file whole or not at all: into a hidden file beside it, which takes its name only
// once every byte is written, so a write that fails (a full disk) leaves what the name held as it
// was. Returns why it failed ("" when it did not).
std::string writeWav(const juce::File& file, const std::string& given, const juce::AudioBuffer<float>& buffer, double sampleRate)
{
    const auto failed = [&](const juce::String& why) {
        return "--out: cannot write " + given + ": " + why.toStdString() + "; it is left as it was";
    };
    // Created here, new (O_EXCL), with the permissions of any new file; a name taken gets another.
    juce::File hidden;
    for (int attempt = 0; attempt < 100 && hidden == juce::File(); ++attempt) {
        const auto candidate = file.getParentDirectory().getChildFile(hiddenName(static_cast<juce::uint32>(juce::Random::getSystemRandom().nextInt())));
        const int descriptor = open(candidate.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor >= 0) {
            close(descriptor);
            hidden = candidate;
        } else if (errno != EEXIST) {
            return failed(std::strerror(errno));
        }
    }
    if (hidden == juce::File())
        return failed("no free name for its temporary copy");
    const juce::TemporaryFile temporary(file, hidden);
    auto stream = std::make_unique<juce::FileOutputStream>(temporary.getFile());
    if (stream->failedToOpen())
        return failed(stream->getStatus().getErrorMessage());
    juce::FileOutputStream& bytes = *stream;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(stream.get(), sampleRate, static_cast<unsigned>(buffer.getNumChannels()), 24, {}, 0));
    if (writer == nullptr)
        return failed("no WAV writer takes " + juce::String(buffer.getNumChannels()) + " channels at " + juce::String(sampleRate) + " Hz");
    stream.release();
    const bool written = writer->writeFromAudioSampleBuffer(buffer, 0, buffer.getNumSamples()) && writer->flush();
    bytes.flush();
    const auto status = bytes.getStatus();
    writer.reset();
    if (status.failed())
        return failed(status.getErrorMessage());
    // A write cut short by a full disk or a size limit ends without an error of its own.
    if (!written)
        return failed("the file system took only part of it (no room left?)");
    if (!temporary.overwriteTargetFileWithTemporary())
        return failed("its temporary copy " + temporary.getFile().getFileName() + " could not take its name");
    return {};
}

void printInfo(HostSession& session)
{
    const auto& d = session.getDescription();
    std::cout << "name: " << d.name << "\nvendor: " << d.manufacturerName << "\nversion: " << d.version
              << "\ncategory: " << d.category << "\nformat: " << d.pluginFormatName << "\n";
    auto& instance = session.getInstance();
    for (bool isInput : {true, false})
        for (int i = 0; i < instance.getBusCount(isInput); ++i)
            std::cout << (isInput ? "input bus: " : "output bus: ") << instance.getBus(isInput, i)->getName() << " ("
                      << instance.getBus(isInput, i)->getDefaultLayout().getDescription() << ")\n";
    for (auto [in, out] : {std::pair{1, 2}, {2, 2}, {2, 1}, {3, 2}})
        std::cout << "layout " << in << " in / " << out << " out: " << (session.acceptsLayout(in, out) ? "accepted" : "refused") << "\n";
    for (const auto& p : session.getParameters())
        std::cout << "parameter: " << p.name << " steps " << p.numSteps << " default " << p.defaultValue
                  << (p.stepTexts.isEmpty() ? juce::String() : " texts " + p.stepTexts.joinIntoString(",")) << "\n";
    for (const auto& program : session.getProgramNames())
        std::cout << "program: " << program << "\n";
    for (double rate : {44100.0, 48000.0, 88200.0, 96000.0, 192000.0})
        std::cout << "latency at " << rate << " Hz, 512 samples: " << session.latencyAfterPreparing(rate, 512) << "\n";
}

}  // namespace

int main(int argc, char* argv[])
{
    const char* modeHelp =
        "--stress: random blocks, rates, automation, saves and restores for that many seconds of audio,\n"
        "  then --realtime seconds of blocks paced in real time, smaller than prepared, noise in, bypass\n"
        "  off, with a save and a restore every 20 ms; fails on non-finite or (paced) silent output,\n"
        "  allocations on the audio thread, torn or wrong saved states, wrong host parameter values;\n"
        "  with stretches of --stretch-ops (3000) edits, restores and program changes while no block runs.\n"
        "--flood: paced 64-sample blocks, seconds of baseline and as many with the message thread setting\n"
        "  parameters as fast as it can; fails when more flooded blocks overrun their duration, or values are lost.\n"
        "--editor: opens the editor in a window for that many seconds, --cycles times; with --longest the\n"
        "  openings last from those seconds up to these, in even steps; --resize-before-close resizes it\n"
        "  by a few pixels, as by its corner, then closes it none to five turns of the message loop later;\n"
        "  with --close-when-told each opening lasts until a line \"close\" on stdin, those seconds at most;\n"
        "  --two-instances loads a second instance and opens both editors at once, for those seconds at\n"
        "  most, while stdin says \"close <1|2>\" to close one, \"set <1|2> <parameter index> <value 0 to 1>\"\n"
        "  to set a parameter as the host; a line that is neither is answered with what they are. With\n"
        "  either, what is open when stdin closes is closed (at once, with --close-when-told).\n"
        "--editor-audio: paced audio with SPHERE and CONTOUR automated at every block, the editor closed,\n"
        "  opening and open; fails on any system call or allocation on the audio thread inside processBlock.\n"
        "--oversize: blocks of 2, 8 and 16 times the prepared size, at 44.1 and 96 kHz; fails unless they give\n"
        "  the output of their slices of the prepared size bit for bit, or allocate inside processBlock.\n"
        "--suspended-load: that many edits of SPHERE with no block, a preset load, audio again; prints the\n"
        "  load's time and the values read, and fails unless the preset is in force throughout.\n";
    if (argc < 2) {
        std::cerr << usageText() << modeHelp;
        return refusedStatus;
    }
    CommandLine line;
    std::string error;
    switch (parseCommandLine(argc, argv, line, error)) {
    case ParseOutcome::help:
        std::cout << usageText() << modeHelp;
        return 0;
    case ParseOutcome::refused:
        return refuse(error);
    case ParseOutcome::run:
        break;
    }

    const auto here = juce::File::getCurrentWorkingDirectory();
    const auto bundle = here.getChildFile(line.bundle);
    if (const auto why = checkBundle(bundle, line.bundle); !why.empty())
        return refuse(why);
    if (line.mode == Mode::editor || line.mode == Mode::editorAudio) {
        if (const auto missing = checkDisplayForWindows(std::chrono::seconds(5)); !missing.empty())
            return refuse(std::string(line.mode == Mode::editor ? "--editor" : "--editor-audio") + " needs a display with a window manager: " + missing);
    } else {
        // The other modes show no window. Left set, DISPLAY would be opened all the same, by JUCE
        // here and in the plug-in, and a display that never answers would hold them for good.
        unsetenv("DISPLAY");
    }
    double rate = line.number("--rate");
    const int block = static_cast<int>(line.number("--block"));
    juce::AudioBuffer<float> input;
    juce::File inFile;
    if (line.mode == Mode::render) {
        if (line.has("--in")) {
            inFile = here.getChildFile(line.text("--in"));
            std::string note;
            if (const auto why = readInput(inFile, line.text("--in"), input, rate, note); !why.empty())
                return refuse(why);
            if (!note.empty())
                std::cerr << "sonivale-host: " << note << std::endl;
        }
        if (const auto why = checkOutput(here.getChildFile(line.text("--out")), line.text("--out"), inFile); !why.empty())
            return refuse(why);
    }

    juce::ScopedJuceInitialiser_GUI juceInit;
    try {
        std::unique_ptr<HostSession> loaded;
        try {
            loaded = std::make_unique<HostSession>(bundle, rate, block);
        } catch (const std::exception& e) {
            // A library in the right place that JUCE's hosting cannot load: nothing has run yet.
            return refuse(e.what());
        }
        HostSession& session = *loaded;
        switch (line.mode) {
        case Mode::info:
            printInfo(session);
            return 0;
        case Mode::stress: {
            StressOptions stress;
            stress.audioSeconds = line.number("--stress");
            stress.pacedSeconds = line.number("--realtime");
            stress.seed = static_cast<std::uint32_t>(line.number("--seed"));
            stress.stretchOperations = static_cast<int>(line.number("--stretch-ops"));
            stress.oversizeBlocks = true;
            stress.countAllocations = allocation_hook::countOnThisThread;
            stress.allocationCount = allocation_hook::count;
            const auto result = runStress(session.getInstance(), stress);
            std::cout << result.summary() << "\n";
            for (const auto& failure : result.failures)
                std::cerr << "FAILED (seed " << stress.seed << "): " << failure << "\n";
            return result.failures.empty() ? 0 : 1;
        }
        case Mode::flood: {
            FloodOptions flood;
            flood.seconds = line.number("--flood");
            flood.valuesOnly = line.has("--flood-values-only");
            flood.countAllocations = allocation_hook::countOnThisThread;
            flood.allocationCount = allocation_hook::count;
            const auto result = runFlood(session.getInstance(), flood);
            std::cout << result.summary() << "\n";
            for (const auto& failure : result.failures)
                std::cerr << "FAILED: " << failure << "\n";
            return result.failures.empty() ? 0 : 1;
        }
        case Mode::oversize: {
            OversizeOptions oversize;
            oversize.countAllocations = allocation_hook::countOnThisThread;
            oversize.allocationCount = allocation_hook::count;
            const auto failures = runOversize(bundle, oversize, std::cout);
            for (const auto& failure : failures)
                std::cerr << "FAILED: " << failure << "\n";
            return failures.empty() ? 0 : 1;
        }
        case Mode::suspendedLoad:
            return runSuspendedLoad(session.getInstance(), static_cast<int>(line.number("--suspended-load")), std::cout);
        case Mode::editorAudio: {
            EditorAudioRun run;
            run.seconds = line.number("--editor-audio");
            run.pageSeconds = line.number("--page-seconds");
            run.countAllocations = allocation_hook::countOnThisThread;
            run.allocationCount = allocation_hook::count;
            return runEditorAudio(session, run, std::cout);
        }
        case Mode::editor: {
            EditorRun run;
            run.seconds = line.number("--editor");
            run.cycles = static_cast<int>(line.number("--cycles"));
            run.savedHeight = line.has("--ui-h") ? static_cast<int>(line.number("--ui-h")) : -1;
            run.reportResources = line.has("--report-resources");
            run.longestSeconds = line.has("--longest") ? line.number("--longest") : 0.0;
            run.resizeBeforeClose = line.has("--resize-before-close");
            run.twoInstances = line.has("--two-instances");
            run.closeWhenTold = line.has("--close-when-told");
            return runEditor(session, run, std::cout);
        }
        case Mode::render:
            break;
        }

        if (!line.has("--in"))
            input = demoSignal(rate, line.number("--seconds"));
        const auto output = session.render(input, rate, block);
        const auto outFile = here.getChildFile(line.text("--out"));
        if (const auto why = writeWav(outFile, line.text("--out"), output, rate); !why.empty())
            return refuse(why);
        std::cout << "Rendered " << output.getNumSamples() << " samples at " << rate << " Hz through " << session.getDescription().name
                  << " (latency " << session.getInstance().getLatencySamples() << " samples, output peak "
                  << output.getMagnitude(0, output.getNumSamples()) << ")\nWrote " << outFile.getFullPathName() << "\n";
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
