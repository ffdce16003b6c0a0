#include "patch/room/BiquadBank8.h"

#include "patch/stereo/StereoSignals.h"

#include <algorithm>
#include <cmath>

namespace RNBO {

BiquadBank8::BiquadBank8() = default;

void BiquadBank8::assignDefaults()
{
    for (Index k = 0; k < numBands; ++k) {
        coefficients[k] = BiquadCoefficients{};
        bandSelectors[k] = static_cast<number>(k + 1);
    }
    for (BiquadPair& pair : pairs)
        pair.reset();
}

void BiquadBank8::setupObjects()
{
    for (BiquadPair& pair : pairs)
        pair.reset();
}

void BiquadBank8::setBandCoefficients(Index band, const number* values, Index count) noexcept
{
    const Index n = std::min(count, coefficientCount);
    for (Index i = 0; i < n; ++i)
        if (std::isfinite(values[i]))
            coefficients[band][i] = values[i];
}

void BiquadBank8::setAllBandCoefficients(const list& items)
{
    for (Index band = 0; band < numBands; ++band)
        setBandCoefficients(band, items.data(), items.length());
}

void BiquadBank8::routeBandCoefficients(const list& items)
{
    if (items.length() < 2)
        return;
    const number selector = items[0];
    for (Index band = numBands; band > 0; --band) {
        if (selector == bandSelectors[band - 1]) {
            setBandCoefficients(band - 1, items.data() + 1, items.length() - 1);
            return;
        }
    }
}

void BiquadBank8::processBlock(ConstSampleArray ins, SampleArray outs, Index n)
{
    for (Index p = 0; p < numBands / 2; ++p)
        pairs[p].setCoefficients(coefficients[2 * p], coefficients[2 * p + 1]);
    BiquadPair::process(pairs, ins, outs, n);
}

}  // namespace RNBO
