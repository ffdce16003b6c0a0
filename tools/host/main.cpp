// sonivale-host: loads a VST3 bundle as a DAW does and runs audio through it.
//
//   sonivale-host <bundle.vst3> --info
//   sonivale-host <bundle.vst3> [--in input.wav] [--out output.wav] [--rate 48000] [--block 512] [--seconds 4]
//   sonivale-host <bundle.vst3> --stress <seconds of audio> [--realtime <seconds>] [--seed n] [--stretch-ops n]
//   sonivale-host <bundle.vst3> --flood <seconds> [--flood-values-only]
//   sonivale-host <bundle.vst3> --editor <seconds> [--cycles n] [--ui-h height] [--report-resources]
//   sonivale-host <bundle.vst3> --editor-audio <seconds> [--page-seconds s]
//   sonivale-host <bundle.vst3> --oversize
//   sonivale-host <bundle.vst3> --suspended-load <edits>
//
// Without --in it renders a demo signal (decaying noise bursts over a slow sine sweep).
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

#include "tools/host/AllocationHook.h"
#include "tools/host/EditorSession.h"
#include "tools/host/Flood.h"
#include "tools/host/HostSession.h"
#include "tools/host/Oversize.h"
#include "tools/host/Stress.h"
#include "tools/host/SuspendedLoad.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <iostream>
#include <map>
#include <string>

namespace {

juce::AudioBuffer<float> demoSignal(double sampleRate, double seconds)
{
    const int total = static_cast<int>(sampleRate * seconds);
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

bool readWav(const juce::File& file, juce::AudioBuffer<float>& buffer, double& sampleRate)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(file.createInputStream().release(), true));
    if (reader == nullptr)
        return false;
    buffer.setSize(static_cast<int>(reader->numChannels), static_cast<int>(reader->lengthInSamples));
    reader->read(&buffer, 0, buffer.getNumSamples(), 0, true, true);
    sampleRate = reader->sampleRate;
    return true;
}

bool writeWav(const juce::File& file, const juce::AudioBuffer<float>& buffer, double sampleRate)
{
    file.deleteFile();
    auto stream = file.createOutputStream();
    if (stream == nullptr)
        return false;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(stream.get(), sampleRate, static_cast<unsigned>(buffer.getNumChannels()), 24, {}, 0));
    if (writer == nullptr)
        return false;
    stream.release();
    return writer->writeFromAudioSampleBuffer(buffer, 0, buffer.getNumSamples());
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
    if (argc < 2) {
        std::cerr << "usage: sonivale-host <bundle.vst3> [--info] [--in in.wav] [--out out.wav] [--rate Hz] [--block n] [--seconds s]\n"
                     "       sonivale-host <bundle.vst3> --stress seconds [--realtime seconds] [--seed n] [--stretch-ops n]\n"
                     "       sonivale-host <bundle.vst3> --flood seconds [--flood-values-only]\n"
                     "       sonivale-host <bundle.vst3> --editor seconds [--cycles n] [--ui-h height] [--report-resources]\n"
                     "       sonivale-host <bundle.vst3> --editor-audio seconds [--page-seconds s]\n"
                     "       sonivale-host <bundle.vst3> --oversize\n"
                     "       sonivale-host <bundle.vst3> --suspended-load edits\n"
                     "--stress: random blocks, rates, automation, saves and restores for that many seconds of audio,\n"
                     "  then --realtime seconds of blocks paced in real time, smaller than prepared, noise in, bypass\n"
                     "  off, with a save and a restore every 20 ms; fails on non-finite or (paced) silent output,\n"
                     "  allocations on the audio thread, torn or wrong saved states, wrong host parameter values;\n"
                     "  with stretches of --stretch-ops (3000) edits, restores and program changes while no block runs.\n"
                     "--flood: paced 64-sample blocks, seconds of baseline and as many with the message thread setting\n"
                     "  parameters as fast as it can; fails when more flooded blocks overrun their duration, or values are lost.\n"
                     "--editor-audio: paced audio with SPHERE and CONTOUR automated at every block, the editor closed,\n"
                     "  opening and open; fails on any system call or allocation on the audio thread inside processBlock.\n"
                     "--oversize: blocks of 2, 8 and 16 times the prepared size, at 44.1 and 96 kHz; fails unless they give\n"
                     "  the output of their slices of the prepared size bit for bit, or allocate inside processBlock.\n"
                     "--suspended-load: that many edits of SPHERE with no block, a preset load, audio again; prints the\n"
                     "  load's time and the values read, and fails unless the preset is in force throughout.\n";
        return 2;
    }
    std::map<std::string, std::string> options;
    for (int i = 2; i < argc; ++i) {
        const std::string key = argv[i];
        if (key == "--info" || key == "--report-resources" || key == "--oversize" || key == "--flood-values-only")
            options[key] = "1";
        else if (i + 1 < argc)
            options[key] = argv[++i];
    }
    const auto option = [&](const std::string& key, const std::string& fallback) {
        auto it = options.find(key);
        return it != options.end() ? it->second : fallback;
    };

    juce::ScopedJuceInitialiser_GUI juceInit;
    double rate = std::stod(option("--rate", "48000"));
    const int block = std::stoi(option("--block", "512"));

    try {
        HostSession session(juce::File::getCurrentWorkingDirectory().getChildFile(argv[1]), rate, block);
        if (options.count("--info") != 0) {
            printInfo(session);
            return 0;
        }
        if (options.count("--stress") != 0) {
            StressOptions stress;
            stress.audioSeconds = std::stod(options["--stress"]);
            stress.pacedSeconds = std::stod(option("--realtime", "0"));
            stress.seed = static_cast<std::uint32_t>(std::stoul(option("--seed", "14")));
            stress.stretchOperations = std::stoi(option("--stretch-ops", "3000"));
            stress.oversizeBlocks = true;
            stress.countAllocations = allocation_hook::countOnThisThread;
            stress.allocationCount = allocation_hook::count;
            const auto result = runStress(session.getInstance(), stress);
            std::cout << result.summary() << "\n";
            for (const auto& failure : result.failures)
                std::cerr << "FAILED (seed " << stress.seed << "): " << failure << "\n";
            return result.failures.empty() ? 0 : 1;
        }
        if (options.count("--flood") != 0) {
            FloodOptions flood;
            flood.seconds = std::stod(options["--flood"]);
            flood.valuesOnly = options.count("--flood-values-only") != 0;
            flood.countAllocations = allocation_hook::countOnThisThread;
            flood.allocationCount = allocation_hook::count;
            const auto result = runFlood(session.getInstance(), flood);
            std::cout << result.summary() << "\n";
            for (const auto& failure : result.failures)
                std::cerr << "FAILED: " << failure << "\n";
            return result.failures.empty() ? 0 : 1;
        }
        if (options.count("--oversize") != 0) {
            OversizeOptions oversize;
            oversize.countAllocations = allocation_hook::countOnThisThread;
            oversize.allocationCount = allocation_hook::count;
            const auto failures = runOversize(juce::File::getCurrentWorkingDirectory().getChildFile(argv[1]), oversize, std::cout);
            for (const auto& failure : failures)
                std::cerr << "FAILED: " << failure << "\n";
            return failures.empty() ? 0 : 1;
        }
        if (options.count("--suspended-load") != 0)
            return runSuspendedLoad(session.getInstance(), std::stoi(options["--suspended-load"]), std::cout);
        if (options.count("--editor-audio") != 0) {
            EditorAudioRun run;
            run.seconds = std::stod(options["--editor-audio"]);
            run.pageSeconds = std::stod(option("--page-seconds", "5"));
            run.countAllocations = allocation_hook::countOnThisThread;
            run.allocationCount = allocation_hook::count;
            return runEditorAudio(session, run, std::cout);
        }
        if (options.count("--editor") != 0) {
            EditorRun run;
            run.seconds = std::stod(options["--editor"]);
            run.cycles = std::stoi(option("--cycles", "1"));
            run.savedHeight = std::stoi(option("--ui-h", "-1"));
            run.reportResources = options.count("--report-resources") != 0;
            return runEditor(session, run, std::cout);
        }

        juce::AudioBuffer<float> input;
        if (options.count("--in") != 0) {
            if (!readWav(juce::File::getCurrentWorkingDirectory().getChildFile(options["--in"]), input, rate)) {
                std::cerr << "cannot read " << options["--in"] << "\n";
                return 1;
            }
        } else {
            input = demoSignal(rate, std::stod(option("--seconds", "4")));
        }

        const auto output = session.render(input, rate, block);
        const auto outFile = juce::File::getCurrentWorkingDirectory().getChildFile(option("--out", "sonivale-demo.wav"));
        if (!writeWav(outFile, output, rate)) {
            std::cerr << "cannot write " << outFile.getFullPathName() << "\n";
            return 1;
        }
        std::cout << "Rendered " << output.getNumSamples() << " samples at " << rate << " Hz through " << session.getDescription().name
                  << " (latency " << session.getInstance().getLatencySamples() << " samples, output peak "
                  << output.getMagnitude(0, output.getNumSamples()) << ")\nWrote " << outFile.getFullPathName() << "\n";
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
