// The stored lists of the 24 mode-list patchers and the receiver each feeds. Every value is the
// double nearest to the decimal written. Lists per receiver layout:
//   limiter (7): input gain dB, output gain dB, look-ahead ms, threshold dB, attack ms, release ms, link
//   filter stage (9): path, then type, Hz, dB, Q for the first and for the second filter
//   dual filter stage (20): path, an unread item, nine band settings per band
//   early-reflection range (3): first line's value, eighth line's value, curve
//   delay network boxes (4): "number_obj-8", "number_obj-10", "number_obj-29", "number_obj-31"
//   early matrix (2), trim (1: level dB), feedback delay (3): on/off, low-pass Hz, level

#include "patch/modes/ModeListPatcher.h"

#include <cstring>
#include <iterator>

namespace RNBO {

namespace {

// The count is taken from the array's type, so s1Mode0 gives 7 items. The pointer refers to a
// namespace-scope constexpr array that lasts for the whole program.
template <std::size_t N>
constexpr StoredModeList stored(const number (&items)[N])
{
    return {items, N};
}

// SPHERE
constexpr number s1Mode0[] = {11.5, -0.1, 3, -0.2, 5, 300, 0};
// Between modes, only the input gain (11.5, 12.4, 12.9 dB) and the release (300, 400, 600 ms)
// change.
constexpr number s1Mode1[] = {12.4, -0.1, 3, -0.2, 5, 400, 0};
constexpr number s1Mode2[] = {12.9, -0.1, 3, -0.2, 5, 600, 0};

// Both filters keep type 4 at 150 Hz with Q 3; only their gains in dB change between modes.
constexpr number s10Mode0[] = {2, 4, 150, -0.3, 3, 4, 150, 0, 3};
constexpr number s10Mode1[] = {2, 4, 150, -0.7, 3, 4, 150, -0.3, 3};
constexpr number s10Mode2[] = {2, 4, 150, -1, 3, 4, 150, -1, 3};

// One list serves all three modes of this entry.
constexpr number sAllModes[] = {2, 4, 5500, 0.283465, 0.7, 4, 7000, 0.3, 0.5};

// Twenty items: the path, the unread item, then nine settings for each of the two bands.
constexpr number s2Mode0[] = {2, 1, 1, 4800, 1, -26, 3, 6, 15, 0.4, -1, 1, 6700, 1, -26, 1, 5, 15, 0.9, -1};
constexpr number s2Mode1[] = {2, 1, 1, 4500, 1, -26, 3, 6, 17.5, 0.5, -1, 1, 6500, 1, -26, 1, 5, 17.5, 1.1, -1};
constexpr number s2Mode2[] = {2, 1, 1, 4000, 1, -26, 3, 6, 20, 0.6, -1, 1, 6000, 1, -26, 2, 4, 20, 1.2, -1};

constexpr number s3Mode0[] = {2, 1, 0, 150, 1, -12, 60, 300, 3, 0.3, -1, 0, 300, 1, -16, 30, 150, 3, 0.5, -1};
constexpr number s3Mode1[] = {2, 1, 0, 150, 1, -12, 60, 300, 3.15, 0.5, -1, 0, 300, 1, -16, 30, 150, 3.15, 0.7, -1};
constexpr number s3Mode2[] = {2, 1, 0, 150, 1, -15, 60, 300, 3.3, 0.7, -1, 0, 300, 1, -16, 30, 150, 3.3, 0.9, -1};

constexpr number s4Mode0[] = {2, 4, 3880, 3.2, 2.698819, 6, 12000, 2, 1.25};
constexpr number s4Mode1[] = {2, 4, 4140, 1.2, 4, 6, 10000, 2.984252, 0.9};
constexpr number s4Mode2[] = {2, 4, 3300, 0, 0.75, 6, 14000, 2.4, 0.704331};

constexpr number s5Mode0[] = {2, 4, 2530, -1, 1.701575, 4, 2000, 0, 1};
constexpr number s5Mode1[] = {2, 4, 2440, 2.2, 2.688189, 4, 2000, 0, 1};
constexpr number s5Mode2[] = {2, 4, 1436, 2.2, 4, 4, 2000, 0, 1};

constexpr number s6Mode0[] = {2, 4, 1530, 1.3, 2.701575, 4, 1000, 0, 1};
constexpr number s6Mode1[] = {2, 4, 1170, -1.700787, 1.766142, 4, 1000, 0, 1};
constexpr number s6Mode2[] = {2, 4, 933, -1, 1.701575, 4, 1000, 0, 1};

constexpr number s7Mode0[] = {2, 4, 950, 4.5, 1, 4, 500, 0, 1};
constexpr number s7Mode1[] = {2, 4, 670, 4, 1.2, 4, 500, 0, 1.3};
constexpr number s7Mode2[] = {2, 4, 428, 3.6, 2.2, 4, 428, 1.4, 1.4};

constexpr number s8Mode0[] = {2, 6, 10000, 1.5, 1, 6, 4500, 2.5, 1};
constexpr number s8Mode1[] = {2, 6, 10000, 1, 1, 6, 4500, 2.5, 1};
constexpr number s8Mode2[] = {2, 6, 9000, 1.5, 1, 6, 3500, 3, 0.9};

constexpr number s9Mode0[] = {2, 5, 350, -3.5, 0.5, 5, 90, 0, 1};
constexpr number s9Mode1[] = {2, 5, 195, -3.5, 0.7, 5, 75, 0, 1};
constexpr number s9Mode2[] = {2, 5, 145, -3.3, 1, 5, 50, 0, 1};

// CONTOUR
constexpr number c6Modes01[] = {5, 30, 1.5};
// Modes 0 and 1 share one list, so only mode 2 changes the first line's value, the eighth line's
// value and the curve.
constexpr number c6Mode2[] = {3, 35, 1.3};

constexpr number c5Modes01[] = {5000, 1500, 1};
constexpr number c5Mode2[] = {5500, 1700, 1};

constexpr number c4Mode0[] = {-7.7, 0, 3};
constexpr number c4Modes12[] = {-7, 0, 3};

// The fourth box receives 100 in every mode.
constexpr number c2Mode0[] = {-55, -30, 5, 100};
constexpr number c2Mode1[] = {-39, -20, 8, 100};
constexpr number c2Mode2[] = {-35, -5, 33, 100};

constexpr number c1Mode0[] = {1, 4, 900, 0, 1.5, 4, 900, 0, 1.5};
constexpr number c1Modes12[] = {1, 4, 4582.362305, 0, 1, 4, 4582.362305, 0, 1};

constexpr number c12Mode0[] = {1, 5, 75, -3.5, 1, 5, 75, -3.5, 1};
constexpr number c12Mode1[] = {1, 5, 75, 0, 0.5, 5, 75, 0, 0.5};
constexpr number c12Mode2[] = {1, 5, 75, 1.5, 1, 5, 75, 1.5, 1};

constexpr number c11Mode0[] = {1, 6, 5000, -16.866142, 0.75, 6, 5000, -16.866142, 0.75};
constexpr number c11Mode1[] = {1, 6, 7000, -7.5, 0.7, 6, 7000, -7.5, 0.7};
constexpr number c11Mode2[] = {1, 6, 7500, -9, 0.5, 6, 7500, -9, 0.5};

// The early matrix gets two zeros in every mode.
constexpr number c3AllModes[] = {0, 0};

// Trim level of 0 dB in each mode; this entry's receiver name is the empty string.
constexpr number cAllModes[] = {0};

// -9, -6 and -3 dB as factors.
constexpr number feedbackDelayMode0[] = {0, 12000, 0.354813};
// Each of these three lists is shared by the two feedback-delay entries in the table, with the
// delay off and low-pass at 12000 Hz in every mode.
constexpr number feedbackDelayMode1[] = {0, 12000, 0.501187};
constexpr number feedbackDelayMode2[] = {0, 12000, 0.707946};

constexpr number c8Modes01[] = {1, 5, 100, -16, 1, 5, 100, -16, 1};
constexpr number c8Mode2[] = {1, 5, 100, -11.76378, 1, 5, 100, -11.76378, 1};

constexpr number c7AllModes[] = {1, 6, 6000, -18, 1, 6, 6000, -18, 1};

// Short names that keep each table row on one line.
constexpr auto S = ModeParameter::sphere;
constexpr auto C = ModeParameter::contour;
using T = ModeListTarget;

// Each row holds the patch name that findModeListInstance matches, the parameter, the receiver
// layout, the receiver name, and the lists for modes 0, 1 and 2 in that order. The lookup returns
// the first match, so each name must appear once, as all 24 do here.
constexpr ModeListData instances[] = {
    {"s[1]", S, T::limiter, "lim", {stored(s1Mode0), stored(s1Mode1), stored(s1Mode2)}},
    {"s[10]", S, T::midSideFilterStage, "p_obj-120", {stored(s10Mode0), stored(s10Mode1), stored(s10Mode2)}},
    {"s", S, T::midSideFilterStage, "p_obj-90", {stored(sAllModes), stored(sAllModes), stored(sAllModes)}},
    {"s[2]", S, T::dualFilterStage, "p_obj-86", {stored(s2Mode0), stored(s2Mode1), stored(s2Mode2)}},
    {"s[3]", S, T::dualFilterStage, "p_obj-68", {stored(s3Mode0), stored(s3Mode1), stored(s3Mode2)}},
    {"s[4]", S, T::midSideFilterStage, "p_obj-42", {stored(s4Mode0), stored(s4Mode1), stored(s4Mode2)}},
    {"s[5]", S, T::midSideFilterStage, "p_obj-41", {stored(s5Mode0), stored(s5Mode1), stored(s5Mode2)}},
    {"s[6]", S, T::midSideFilterStage, "p_obj-40", {stored(s6Mode0), stored(s6Mode1), stored(s6Mode2)}},
    {"s[7]", S, T::midSideFilterStage, "p_obj-39", {stored(s7Mode0), stored(s7Mode1), stored(s7Mode2)}},
    {"s[8]", S, T::midSideFilterStage, "p_obj-46", {stored(s8Mode0), stored(s8Mode1), stored(s8Mode2)}},
    {"s[9]", S, T::reportingFilterStage, "p_obj-57", {stored(s9Mode0), stored(s9Mode1), stored(s9Mode2)}},

    {"c[6]", C, T::earlyDelayRange, "early", {stored(c6Modes01), stored(c6Modes01), stored(c6Mode2)}},
    {"c[5]", C, T::earlyCutoffRange, "early", {stored(c5Modes01), stored(c5Modes01), stored(c5Mode2)}},
    {"c[4]", C, T::earlyGainRange, "early", {stored(c4Mode0), stored(c4Modes12), stored(c4Modes12)}},
    {"c[2]", C, T::delayNetworkBoxes, "FDN", {stored(c2Mode0), stored(c2Mode1), stored(c2Mode2)}},
    {"c[1]", C, T::midSideFilterStage, "p_obj-8", {stored(c1Mode0), stored(c1Modes12), stored(c1Modes12)}},
    {"c[12]", C, T::midSideFilterStage, "p_obj-1", {stored(c12Mode0), stored(c12Mode1), stored(c12Mode2)}},
    {"c[11]", C, T::midSideFilterStage, "p_obj-4", {stored(c11Mode0), stored(c11Mode1), stored(c11Mode2)}},
    {"c[3]", C, T::earlyMatrix, "early", {stored(c3AllModes), stored(c3AllModes), stored(c3AllModes)}},
    {"c", C, T::trim, "", {stored(cAllModes), stored(cAllModes), stored(cAllModes)}},
    {"c[10]", C, T::feedbackDelay, "p_obj-9",
     {stored(feedbackDelayMode0), stored(feedbackDelayMode1), stored(feedbackDelayMode2)}},
    {"c[8]", C, T::midSideFilterStage, "p_obj-23", {stored(c8Modes01), stored(c8Modes01), stored(c8Mode2)}},
    {"c[7]", C, T::midSideFilterStage, "p_obj-16", {stored(c7AllModes), stored(c7AllModes), stored(c7AllModes)}},
    {"c[9]", C, T::feedbackDelay, "p_obj-49",
     {stored(feedbackDelayMode0), stored(feedbackDelayMode1), stored(feedbackDelayMode2)}},
};

}  // namespace

const ModeListData* modeListInstances() noexcept
{
    // Points at the first of the entries; numModeListInstances gives how many follow.
    return instances;
}

Index numModeListInstances() noexcept
{
    // The array's length, 24, fixed at compile time.
    return std::size(instances);
}

// Linear search by exact, case-sensitive comparison, so "s[01]" does not find "s[1]". patchName
// must point to a terminated string, and nullptr is returned when no entry matches.
const ModeListData* findModeListInstance(const char* patchName) noexcept
{
    for (const auto& instance : instances)
        if (std::strcmp(instance.patchName, patchName) == 0)
            return &instance;
    return nullptr;
}

}  // namespace RNBO
