#pragma once

// The cross-coupled feedback delay: two very short delay lines joined in a loop. Input 1 feeds
// line A, whose inverted and attenuated output feeds line B together with input 2; line B's
// inverted and attenuated output returns into line A one block later. Each line's output passes a
// one-pole low-pass and a wet gain; line A's wet signal leaves on output 2, line B's on output 1.
//
// Its message objects "atten" (0.5), "feedback" (1.0) and "del" (0.07 ms) set the loop when the
// start-up clocks fire (or on a "startupbang" to the object); until then both outputs are silent.
// A change of the delay cross-fades over 50 ms. The parent (FeedbackDelayStage) sets cut-off,
// wet gain and the mute flag, and skips a muted delay altogether.

#include "patch/frame/PatcherFrame.h"
#include "patch/stereo/ControlSignals.h"
#include "patch/stereo/DelayLine.h"
#include "platform/rnbo/List.h"

#include <array>
#include <cstdint>

namespace RNBO {

// A one-pole low-pass y = a0 x + b1 y[-1], a0 = 1 - exp(-2 pi cut-off / sample rate) limited to
// [0.00001, 0.99999], b1 = 1 - a0; the coefficients follow the cut-off at the start of a block.
class OnePoleLowpass {
public:
    void prepare(number sampleRate) noexcept;
    void reset() noexcept;
    // out may be in.
    void process(const SampleValue* in, SampleValue* out, Index n, number cutoff) noexcept;
    // Two filters side by side in SSE2 lanes, each as its own process would run it: first filters
    // in[0] into out[0], second in[1] into out[1], each output then scaled by its gain (the
    // filters go on from their unscaled outputs). An output may be its own input, not the other one.
    static void processPair(OnePoleLowpass& first, OnePoleLowpass& second, const SampleValue* const in[2],
                            SampleValue* const out[2], Index n, number firstCutoff, number secondCutoff, number firstGain,
                            number secondGain) noexcept;

private:
    // The coefficients follow the cut-off.
    void follow(number cutoff) noexcept;

    number sampleRate = 44100.0;
    number lastCutoff = 0.0;
    bool recompute = false;
    SampleValue previous = 0.0;
    number a0 = 0.0;
    number b1 = 0.0;
};

// The object names of one instance: its three message objects (full paths) and its two delay
// objects (their data references are these names followed by "_bufferobj").
struct CrossFeedbackDelayNames {
    const char* atten;
    const char* feedback;
    const char* del;
    const char* lineA;
    const char* lineB;
};

class CrossFeedbackDelay : public PatcherFrame {
public:
    static constexpr ClockId attenClockId = clockId(0xCE463D8Bu);
    static constexpr ClockId feedbackClockId = clockId(0x35360389u);
    static constexpr ClockId delClockId = clockId(0x01BE208Au);
    static constexpr MessageTag startupBangTag = tagHash("startupbang");
    static constexpr number crossfadeMs = 50.0;

    // "p_obj-24" of "p_obj-9" and of "p_obj-49".
    static constexpr CrossFeedbackDelayNames namesInStage9{"p_obj-9/p_obj-24/atten", "p_obj-9/p_obj-24/feedback",
                                                           "p_obj-9/p_obj-24/del", "delaytilde_25_del", "delaytilde_26_del"};
    static constexpr CrossFeedbackDelayNames namesInStage49{"p_obj-49/p_obj-24/atten", "p_obj-49/p_obj-24/feedback",
                                                            "p_obj-49/p_obj-24/del", "delaytilde_27_del", "delaytilde_28_del"};

    explicit CrossFeedbackDelay(const CrossFeedbackDelayNames& names);

    Index getNumInputChannels() const override { return 2; }
    Index getNumOutputChannels() const override { return 2; }
    Index getNumDataRefs() const override { return 2; }
    DataRef* getDataRef(Index index) override;

    void processClockEvent(MillisecondTime time, ClockId id, bool hasValue, ParameterValue value) override;

    // Start-up, run by the top patcher: memory requests for both lines at the current rate (the
    // delay time takes its stored value), then the allocation pass.
    void allocateDelayLines();
    void bindDelayLines();

    // The message objects pass their first element on (0 for an empty list).
    void sendAtten();
    void sendFeedback();
    void sendDel();

    // Set by the parent; values that are not finite are ignored.
    void setCutoff(number hz) noexcept;
    void setWetGain(number gain) noexcept;
    void setMuted(bool value) noexcept { muted = value ? 1 : 0; }
    bool isMuted() const noexcept { return muted != 0; }

    // Line 0 is A, line 1 is B.
    number getAtten(int line) const noexcept { return lines[line].atten; }
    number getFeedbackGain(int line) const noexcept { return lines[line].feedbackGain; }
    number getCutoff(int line) const noexcept { return lines[line].cutoff; }
    number getWetGain(int line) const noexcept { return lines[line].wetGain; }
    const DelayLine& getDelayLine(int line) const noexcept { return lines[line].delay; }
    number getStoredDelayMs() const noexcept { return storedDelayMs; }
    ObjectTag getDelTag() const noexcept { return delTag; }

protected:
    void assignDefaults() override;
    void setupObjects() override;
    void processBlock(ConstSampleArray ins, SampleArray outs, Index frames) override;
    ConstCharPointer resolveOwnTag(MessageTag tag) const override;
    void receiveBangMessage(MessageTag tag, ObjectTag objectId) override;
    void dataViewUpdated(DataRefIndex index, MillisecondTime time) override;

private:
    // Where a line's tap stands: the delay it reads and, during a cross-fade, the delay it fades from.
    struct Fade {
        number lastDelay = -1.0;
        number crossfadeDelay = 0.0;
        number rampRemaining = 0.0;
    };

    struct Line {
        Line(const char* objectName, DataRefIndex index) noexcept;

        void prepare(number sampleRate, EngineInterface* engine);
        // The sample at delay d, cross-fading from the previous delay when d changes.
        SampleValue tap(DelayLine::Run& run, Fade& state, number d) const noexcept;
        // in: what enters the line; out: the inverted, attenuated tap. steady: all delays are equal
        // (and none is NaN). out may be in.
        void process(const number* delays, bool steady, const SampleValue* in, SampleValue* out, Index n) noexcept;

        DelayLine delay;
        OnePoleLowpass lowpass;
        Fade fade;
        std::int32_t rampLength = 0;
        number feedbackGain = 0.0;
        number atten = 0.0;
        number cutoff = 10000.0;
        number wetGain = 0.5;
    };

    static number firstElement(const list& message) noexcept;

    CrossFeedbackDelayNames names;
    ObjectTag attenTag;
    ObjectTag feedbackTag;
    ObjectTag delTag;
    std::array<Line, 2> lines;
    SampleAccurateValue delayTimeMs{0.0};
    number storedDelayMs = 0.0;
    std::int64_t muted = 1;
    list attenMessage;
    list feedbackMessage;
    list delMessage;
};

}  // namespace RNBO
