#pragma once

// The eight-band biquad bank: eight direct-form-I biquads, band k filtering input k into output k
// with its own coefficients (ff0, ff1, ff2, fb1, fb2), all 0 until a coefficient list arrives.
// Coefficients are read at the start of each block; the histories survive coefficient changes and
// are cleared by an effective preparation. Values that are not finite are ignored; the biquads
// let no NaN or subnormal sample out. The bands run four at a time side by side (in the four lanes
// of wide::run), with the arithmetic of one BiquadFilter per band; an output may be its own input,
// not another band's.
//
// One class serves the three banks of the feedback delay network: two take one list for all
// bands (setAllBandCoefficients), the loop bank takes a band number and the band's list
// (routeBandCoefficients).

#include "patch/frame/PatcherFrame.h"
#include "patch/stereo/BiquadDesign.h"
#include "platform/rnbo/List.h"

#include <array>

namespace RNBO {

class BiquadBank8 : public PatcherFrame {
public:
    static constexpr Index numBands = 8;
    static constexpr Index coefficientCount = 5;

    BiquadBank8();

    Index getNumInputChannels() const override { return numBands; }
    Index getNumOutputChannels() const override { return numBands; }

    // Element i (0 to 4) becomes coefficient i of every band; missing elements keep their values.
    void setAllBandCoefficients(const list& items);
    // (band, ff0, ff1, ff2, fb1, fb2): the band (exactly 1.0 to 8.0) takes the rest as
    // setAllBandCoefficients would; any other band number, or nothing after it, changes nothing.
    void routeBandCoefficients(const list& items);
    // The same for one band (0-based), from count values.
    void setBandCoefficients(Index band, const number* values, Index count) noexcept;

    const BiquadCoefficients& getBandCoefficients(Index band) const noexcept { return coefficients[band]; }

protected:
    void assignDefaults() override;
    void setupObjects() override;
    void processBlock(ConstSampleArray ins, SampleArray outs, Index frames) override;

private:
    // The histories of the eight bands, each indexed by band.
    struct Histories {
        std::array<SampleValue, numBands> x1{}, x2{}, y1{}, y2{};
    };

    std::array<BiquadCoefficients, numBands> coefficients{};
    Histories histories;
    std::array<number, numBands> bandSelectors{};
};

}  // namespace RNBO
