#pragma once

#include "render/loudness/AcxMeter.h"
#include "render/files/ChannelLayout.h"
#include "render/loudness/EbuR128Meter.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

/** EBU R128 / ITU-R BS.1770-4 figures of a stream of audio, measured by EbuR128Meter (which the
    tests hold to libebur128). Mono is one channel, as BS.1770 defines it: no +3 dB for the missing
    right channel. More channels are weighted by what they carry, as BS.1770 and ffmpeg weigh them:
    the front ones at 1, the surrounds (side and rear) at 1.41, +1.5 dB, and an LFE left out; the
    peaks are over every channel, the LFE's too. */
class LoudnessMeter
{
public:
    enum class Mode
    {
        full,                // integrated loudness, loudness range, true and sample peak, ACX's RMS and noise floor
        integratedOnly,      // the threshold search needs nothing else, and it is the cheapest
        integratedAndPeaks   // integrated loudness, true and sample peak: a search under a peak ceiling
    };

    /** Figures in LUFS, LU, dBTP and dBFS. A loudness that no gated block reached (a file under
        400 ms, or all of it below the absolute gate) is -infinity; a figure not measured is NaN. */
    struct Figures
    {
        double integratedLufs = std::numeric_limits<double>::quiet_NaN();
        double loudnessRangeLu = std::numeric_limits<double>::quiet_NaN();
        double truePeakDb = std::numeric_limits<double>::quiet_NaN();
        double samplePeakDb = std::numeric_limits<double>::quiet_NaN();
        double maxMomentaryLufs = std::numeric_limits<double>::quiet_NaN();  // the loudest 400 ms window, every 100 ms
        double maxShortTermLufs = std::numeric_limits<double>::quiet_NaN();  // the loudest 3 s window, every 100 ms
        double rmsDb = std::numeric_limits<double>::quiet_NaN();             // unweighted, as AcxMeter measures it
        double noiseFloorDb = std::numeric_limits<double>::quiet_NaN();      // the quietest 400 ms, as AcxMeter measures it
    };

    /** The gain a render gave the file, as a listener hears it: its integrated loudness out less in,
        the threshold's make-up, the output gain and the limiting together; NaN unless both are
        figures. */
    static double gainDb (const Figures& in, const Figures& out) noexcept
    {
        return std::isfinite (in.integratedLufs) && std::isfinite (out.integratedLufs) ? out.integratedLufs - in.integratedLufs
                                                                                       : std::numeric_limits<double>::quiet_NaN();
    }

    /** `maxFrames`: the most frames a single add() will be given. The channels are taken to be the
        usual layout for their count (ChannelLayout::usual). */
    LoudnessMeter (int numChannels, double sampleRate, Mode mode, int maxFrames);

    /** Channels that carry `channels`, in that order. */
    LoudnessMeter (const ChannelLayout::Types& channels, double sampleRate, Mode mode, int maxFrames);

    /** BS.1770's weight of a channel in the loudness. */
    static double weightOf (juce::AudioChannelSet::ChannelType type) noexcept;

    /** False when the sample rate cannot be measured: at or below lowestRate, or outside
        libebur128's limits (whole rates up to 2.8224 MHz); add() then does nothing and
        getFigures() gives NaN. */
    bool isValid() const noexcept { return meter != nullptr; }

    /** Twice the K-weighting filter's shelf frequency: the filter needs it below Nyquist. */
    static constexpr double lowestRate = 2.0 * 1681.974450955533;

    /** Adds the first `numFrames` frames of the buffer's first channels. Non-finite samples count
        as silence, as the processor hears them. */
    void add (const juce::AudioBuffer<float>& buffer, int numFrames);

    Figures getFigures() const;

    /** The true peak so far in dBTP, without the gating getFigures() does: NaN in
        Mode::integratedOnly or where the meter cannot measure. */
    double truePeakDb() const;

    /** BS.1770 gating over the blocks of all the meters together, as one programme (an album):
        -infinity when no block passes the gates, NaN when there is no meter or one cannot
        measure. Meters of different rates and channel counts pool, block by block. */
    static double pooledIntegratedLufs (const std::vector<const LoudnessMeter*>& meters);

    /** The loudness range of all the meters' short-term blocks together; needs Mode::full (else NaN). */
    static double pooledLoudnessRangeLu (const std::vector<const LoudnessMeter*>& meters);

    Mode getMode() const noexcept { return mode; }

    /** From now on, keeps the sample and true peak of every 100 ms block, for a timeline (not in
        Mode::integratedOnly, which measures no peaks), and the RMS windows (keepRmsWindows). */
    void keepBlockPeaks();

    /** From now on, keeps what windowRmsDb() needs (Mode::full only). */
    void keepRmsWindows();

    /** 100 ms blocks of the audio added, the last one perhaps shorter; 0 when not valid. */
    juce::int64 getNumBlocks() const noexcept;

    /** Momentary (400 ms) and short-term (3 s) loudness in LUFS at the end of a block (see
        EbuR128Meter::windowLoudness), -infinity for silence, NaN past the end or not measured. */
    double momentaryLufs (juce::int64 block) const noexcept;
    double shortTermLufs (juce::int64 block) const noexcept;

    /** ACX's RMS (unweighted, AcxMeter) of the 400 ms window ending with a block, in dB: the
        windows its noise floor is the quietest of. Mode::full with keepBlockPeaks() only, else NaN;
        NaN too before the first complete window. */
    double windowRmsDb (juce::int64 block) const noexcept;

    /** A block's sample and true peak in dBFS and dBTP (-infinity for silence), NaN where they
        were not kept. */
    double blockSamplePeakDb (juce::int64 block) const noexcept;
    double blockTruePeakDb (juce::int64 block) const noexcept;

    static double decibelsOf (double linear);

private:
    static std::vector<const EbuR128Meter*> metersOf (const std::vector<const LoudnessMeter*>& meters, bool needsRange);

    std::unique_ptr<EbuR128Meter> meter;
    std::unique_ptr<AcxMeter> acx; // Mode::full: its sums of squares cost little beside the true peak
    const int numChannels;
    const Mode mode;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LoudnessMeter)
};
