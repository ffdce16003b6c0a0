#include "patch/room/EarlyMatrix.h"

#include "patch/frame/WideLanes.h"
#include "patch/stereo/StereoSignals.h"

#include <algorithm>
#include <cmath>
#include <memory>

// The AVX2 lanes' helpers give Quads by value, and GCC warns for them and their calls in the lane
// bodies below that the AVX ABI differs; no such call is left once wide::run has inlined them (see
// patch/frame/WideLanes.h). The helpers' warnings come where GCC compiles them, at the end of this
// file, so the warning stays off to the end (a source file has no includers to pass it on to).
#pragma GCC diagnostic ignored "-Wpsabi"

namespace RNBO {

namespace {
enum MatrixSignal : Index { leftSum, rightSum, numMatrixSignals };
}  // namespace

MatrixSettingsMapper::MatrixSettingsMapper(ChildListReceiver& receiver) : parent(receiver)
{
    matrixLevelList.reserve(4);
}

void MatrixSettingsMapper::assignDefaults()
{
    matrixLevelList.clear();
    for (number level : {-12.0, 0.0, -3.0, -6.0})
        matrixLevelList.push(level);
    firstLevelTerm = 0.0;
    secondLevelTerm = 0.0;
}

void MatrixSettingsMapper::setLevelInlet1(number v)
{
    if (!std::isfinite(v))
        return;
    firstLevelTerm = levelFromPercent(v, outOfRangeScale);
    setInletValue3(firstLevelTerm + secondLevelTerm - 12.0);
}

void MatrixSettingsMapper::setLevelInlet2(number w)
{
    if (!std::isfinite(w))
        return;
    const number p = w * 0.12;
    setInletValue1(p - 6.0);
    setInletValue2(p * -1.0);
    secondLevelTerm = std::fabs(w) * -0.057;
    setInletValue3(firstLevelTerm + secondLevelTerm - 12.0);
}

void MatrixSettingsMapper::setInletValue3(number overall)
{
    matrixLevelList[0] = overall;
    sendLevels();
}

void MatrixSettingsMapper::setInletValue2(number low)
{
    matrixLevelList[1] = low;
    sendLevels();
}

void MatrixSettingsMapper::setInletValue1(number high)
{
    matrixLevelList[3] = high;
    sendLevels();
}

void MatrixSettingsMapper::sendLevels()
{
    parent.receiveChildList(*this, ChildOutlet::settings, matrixLevelList);
}

EarlyMatrix::EarlyMatrix() : PatcherFrame(numMatrixSignals) {}

void EarlyMatrix::assignDefaults()
{
    coefficients = BiquadCoefficients{};
    biquads[0].reset();
}

void EarlyMatrix::createChildPatchers()
{
    designer = addChild("p_obj-29", std::make_unique<ShelvingEqDesigner>(earlyMatrixDesignerSettings, *this));
    mapper = addChild("p_obj-4", std::make_unique<MatrixSettingsMapper>(*this));
}

void EarlyMatrix::setupObjects()
{
    biquads[0].reset();
}

void EarlyMatrix::setBiquadCoefficients(const list& items)
{
    for (Index k = std::min<Index>(items.length(), 5); k > 0; --k)
        if (std::isfinite(items[k - 1]))
            coefficients[k - 1] = items[k - 1];
}

void EarlyMatrix::receiveChildList(PatcherFrame& sender, ChildOutlet outlet, const list& items)
{
    updateTime(sender.getCurrentTimeOfPatcher());
    if (&sender == mapper) {
        designer->updateTime(getCurrentTimeOfPatcher());
        designer->listInletSetter(items);
    } else if (outlet == ChildOutlet::settings) {
        passListUpward(*this);
        setBiquadCoefficients(items);
    }
}

void EarlyMatrix::processBlock(ConstSampleArray ins, SampleArray outs, Index n)
{
    SampleValue* l = workSignal(leftSum);
    SampleValue* r = workSignal(rightSum);
    wide::run([&](auto lanes) {
        using Quad = typename decltype(lanes)::Quad;
        const Quad half = lanes.both(-0.5);
        lanes.forEachQuad(n, [&](Index i, auto io) {
            const Quad t1 = io.load(ins[0] + i);
            io.store(l + i, (((half * t1 + io.load(ins[1] + i)) + io.load(ins[2] + i)) + io.load(ins[4] + i)) + io.load(ins[7] + i));
            io.store(r + i, ((t1 + io.load(ins[3] + i)) + io.load(ins[5] + i)) + io.load(ins[6] + i));
        });
    });

    biquads[0].setCoefficients(coefficients, coefficients);
    const SampleValue* sums[] = {l, r};
    BiquadPair::process(biquads, sums, outs, n);

    designer->process(nullptr, 0, nullptr, 0, n);
    mapper->process(nullptr, 0, nullptr, 0, n);
}

}  // namespace RNBO
