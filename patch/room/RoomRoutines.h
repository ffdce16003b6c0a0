#pragma once

// What the classes of the room model share: the start-up clock ids and tag, the way a
// message-only child hands its lists to its parent, and the arithmetic of the patch's message
// objects (level conversion, guarded division and square root, the range mapping).

#include "patch/frame/PatcherFrame.h"
#include "platform/rnbo/List.h"
#include "platform/rnbo/Types.h"

namespace RNBO {

// The start-up clock of a load-bang object.
inline constexpr ClockId startupClockId = clockId(0xCC0BCC09u);
// The clock that announces the sample rate to a settings generator.
inline constexpr ClockId sampleRateClockId = clockId(0x9893E90Au);
inline constexpr MessageTag startupBangTag = tagHash("startupbang");

// The two outlets through which a message-only child reaches its parent: `display` carries a
// list that only travels up through the parents (each parent's time follows, nothing else
// happens), `settings` carries the list that the parent applies.
enum class ChildOutlet { display, settings };

// A parent that receives lists from its message-only children. The parent first brings its own
// time to the sender's current time.
class ChildListReceiver {
public:
    virtual ~ChildListReceiver() = default;
    virtual void receiveChildList(PatcherFrame& sender, ChildOutlet outlet, const list& values) = 0;
};

// A list leaving `sender` upward: every patcher above it, nearest first, runs its updateTime with
// the current time of the patcher below it. Nothing receives the list.
void passListUpward(PatcherFrame& sender);

// 10 raised to (dB x 0.05).
number dbtoa(number db) noexcept;
// a / b, and 0 when b is 0.
number safeDivide(number a, number b) noexcept;
// The square root, and 0 for values of 0 or below.
number safeSqrt(number x) noexcept;
// base raised to exponent; a result that is infinite, NaN or at least 2^1023 in magnitude is 0.
number powerOrZero(number base, number exponent) noexcept;
// h = (x - inLow) / (inHigh - inLow) (0 when the two are equal); with an exponent other than 1,
// h = h^exponent for h > 0 and -((-h)^exponent) otherwise (through powerOrZero);
// result = h (outHigh - outLow) + outLow, not clamped.
number mapRange(number x, number inLow, number inHigh, number outLow, number outHigh, number exponent) noexcept;
// A level in dB from a percentage v: 20 log10((1 + v/100)^2) for v in [-100, 0] (-999 when the
// square is 0), and v x outOfRangeScale outside that window.
number levelFromPercent(number v, number outOfRangeScale) noexcept;

bool allFinite(const number* values, Index count) noexcept;

// outs[k][i] = cleanSample(gains[k] x ins[k][i]) for `channels` channels of n samples.
void scaleChannels(ConstSampleArray ins, SampleArray outs, const number* gains, Index channels, Index n) noexcept;

// Corner constants are kept at or below this share of the sample rate, so that every filter the
// room model designs stays stable at low sample rates.
inline constexpr number maximumCornerRatio = 0.49;
// tan(pi x ratio) for a corner given as a share of the sample rate, the ratio limited to
// [0, maximumCornerRatio] (NaN counts as 0).
number cornerTangent(number ratio) noexcept;

// A first-order low shelf from its corner constant k (cornerTangent) and its linear gain a at
// 0 Hz (1 at the Nyquist frequency): with f = k / sqrt(a),
//   pole = (f - 1) / (f + 1), zero = (a f - 1) / (a f + 1), gain = (a f + 1) / (f + 1),
// every quotient guarded (safeDivide, safeSqrt). The filter is gain (1 + zero z^-1) / (1 + pole z^-1).
struct FirstOrderShelf {
    number pole;
    number zero;
    number gain;
};
FirstOrderShelf lowShelf(number k, number a) noexcept;

}  // namespace RNBO
