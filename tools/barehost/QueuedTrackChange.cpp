// sonivale-vst3-queued-track-change <bundle> [rounds]
//
// A host closing a track may take the plug-in down component first, then tell the edit controller,
// left alone, the track's new name and colour, and release the controller at once. The plug-in
// hands a track change made on any thread but its own message thread to that thread in a queued
// call, which may run only after the controller has let go of the processor the change is for.
// This program closes fresh instances of the built VST3 that way (Vst3Host.h), round after round,
// the controller released at once or a little later, and gives the queued call time to run after
// each round: a call that reaches the freed processor ends the program under AddressSanitizer with
// heap-use-after-free. It exits non-zero when a call of the protocol fails.
//
// On Linux, while no editor is open, the plug-in's message thread is a thread of its own, which
// runs while any of its components is loaded: another instance, a track that stays open, keeps it
// running throughout. Without one, the thread would stop with each closed track's component, and
// the track change would be made at once on this program's thread, which then becomes the
// plug-in's message thread: no call would be queued.

#include "Vst3Host.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <string>
#include <thread>

namespace {

using std::chrono::microseconds;

// How long the edit controller stays after the track change, round by round: mostly not at all,
// sometimes about as long as the plug-in's message thread may take to come to the queued call (it
// looks for queued calls about every millisecond).
constexpr microseconds controllerStays[] = {microseconds(0), microseconds(0), microseconds(0), microseconds(300), microseconds(1000)};
// Long enough for the message thread to run what a round queued.
constexpr auto afterRound = std::chrono::milliseconds(5);
constexpr std::uint32_t trackColour = 0xff3366cc;  // opaque, ARGB

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc == 3 ? std::atoi(argv[2]) : 50;
    if ((argc != 2 && argc != 3) || rounds <= 0) {
        std::fprintf(stderr, "usage: %s <bundle.vst3> [rounds]\n", argv[0]);
        return 2;
    }

    try {
        const barehost::Module module(argv[1]);
        barehost::LoadedInstance openTrack(module);
        const auto started = std::chrono::steady_clock::now();
        for (int round = 0; round < rounds; ++round) {
            barehost::LoadedInstance closing(module);
            closing.releaseComponent();
            const std::string name = "Track " + std::to_string(round + 1);
            closing.setChannelContext(std::u16string(name.begin(), name.end()), trackColour);
            std::this_thread::sleep_for(controllerStays[static_cast<std::size_t>(round) % std::size(controllerStays)]);
            closing.close();
            std::this_thread::sleep_for(afterRound);
        }
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        openTrack.close();
        std::printf("%s: %d tracks closed component first, a track change just before the edit controller's release, in %lld ms\n",
                    module.effectName().c_str(), rounds, static_cast<long long>(took.count()));
    } catch (const std::exception& error) {
        std::printf("failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
