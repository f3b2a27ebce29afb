#pragma once

#include <juce_dsp/juce_dsp.h>

#include <cstdint>
#include <vector>

/** A lookahead limiter that holds the true peak (or, for ACX, the sample peak) of what it outputs
    at a ceiling, with one gain for all channels, and leaves alone what stays under it.

    It aims a little under the ceiling (0.05 dB for the true peak): the gain moves within an
    interpolator's span, and other meters read a hair over ours (ffmpeg's resampler by up to
    0.006 dB on speech), so what comes within that of the ceiling is limited too.

    The signal flow, frame by frame, all channels at once:
    - the detector: the largest magnitude of the frame's samples and of the points between them that
      the true-peak meter interpolates (TruePeakFilters, read at four points a period at least), over
      every channel; the gain it needs is the target over that, or exactly 1 when it is under the
      target;
    - the gain curve: the least needed gain over a window ahead (the interpolators' span and the
      attack; and a hold behind, none by default), a release that recovers fast after an isolated
      peak, the more slowly the deeper the gain, and slowly after sustained limiting, then two
      moving averages that together last the attack, so that the gain arrives before the peak,
      stays down over every sample the peak's interpolation reads, and has no corner;
    - the delay: the input, held back by the window ahead, times that gain.
    Where nothing needs limiting every stage holds exactly 1 and the output is the input delayed,
    bit for bit. The averages sum integers, so the curve is the same in blocks of any size. */
class DeliveryLimiter
{
public:
    static constexpr int maxChannels = 8;
    enum class Detection { truePeak, samplePeak };

    struct Parameters
    {
        float ceilingDb = -1.0f;                 // dBTP (or dBFS with samplePeak)
        Detection detection = Detection::truePeak;
    };

    /** Allocates everything; the sample loop never does. 1 to maxChannels channels, 8 to 192 kHz. */
    void prepare (const juce::dsp::ProcessSpec& spec, const Parameters& parameters);
    void reset() noexcept;

    /** The output is the input delayed by this many samples: a renderer drops that many from the start
        and feeds as many zeros at the end, so the file starts, ends and lasts as the input does. */
    int getLatencySamples() const noexcept;

    /** In place. `gainsApplied`, if given, receives the gain (linear, <= 1) applied to each output
        sample of the block, for the render's account of what was limited. */
    void process (const juce::dsp::ProcessContextReplacing<float>& context, float* gainsApplied = nullptr) noexcept;

    /** How the gain moves. The defaults were chosen by PEAQ on speech, a pop mix and an acoustic
        piece delivered at -14 and -16 LUFS (the tuning notes give the grades), and by the harmonics
        a limited low note gains: a fast release grades better on speech, and deep, it would follow a
        bass note's waveform, hence the slower deep release; a hold stops that too and costs the
        acoustic piece a quarter of a grade. */
    struct Shape
    {
        double attackSeconds = 0.0013;       // the two averages together
        double shorterAverageShare = 0.25;   // of the attack: the ramp's corners, rounded over that much of it
        double holdSeconds = 0.0;            // after the peak, before the release
        double fastReleaseSeconds = 0.010;   // time constant after an isolated peak, near rest,
        double deepReleaseSeconds = 0.025;   // slowing to this at deepReleaseDb of reduction and deeper
        double deepReleaseDb = 2.0;
        double slowAttackSeconds = 0.5;      // how fast sustained limiting takes the slow release over
        double slowReleaseSeconds = 0.3;
        double releaseAim = 1.2;             // the releases head for this and stop at 1
        double truePeakMarginDb = 0.05;      // the target under the ceiling
    };

    void setShape (const Shape& newShape) noexcept { shape = newShape; }

private:
    using EnvelopeKernel = void (*) (const float* history, int numFrames, const float* taps, float* envelope) noexcept;

    struct Interpolator
    {
        std::vector<float> taps;
        int numTaps = 0;
        EnvelopeKernel kernel = nullptr;
    };

    void prepareDetection (double rate, bool truePeak);
    void prepareGainCurve (double rate);
    void takeChunk (const juce::dsp::AudioBlock<float>& block, int start, int numFrames) noexcept;
    void detect (int numFrames) noexcept;
    void shapeGains (int numFrames) noexcept;
    float requiredGains (int numFrames) noexcept; // each frame's gain that holds its peak, and the least
    bool isAtRest() const noexcept;
    void restFor (int numFrames) noexcept;        // every stage stays at 1; only the window moves on
    void followCurve (int numFrames) noexcept;
    void applyGains (juce::dsp::AudioBlock<float>& block, int start, int numFrames) noexcept;

    Shape shape;
    int numChannels = 0;
    float target = 1.0f;                       // the ceiling less the margin: the most any output reads

    // The detector.
    std::vector<Interpolator> interpolators;
    int span = 1;                              // frames the latest frame's interpolated points depend on
    float interpolationGain = 0.0f;            // no interpolated point exceeds the largest sample it reads by more

    // Per channel: historyLength frames (the delay, and the interpolators' history), then the chunk.
    std::vector<float> histories;
    int historyLength = 0, historyStride = 0;
    std::vector<float> envelope, required, gains; // per frame of the chunk

    // The least needed gain over the window ahead, van Herk's way: the window straddles two segments
    // of its own length, so it is the least of the earlier segment's minima from a frame to its end
    // and the running minimum of the current one.
    int lookahead = 0, windowLength = 0, segmentPosition = 0; // the window: the lookahead, the frame, the hold
    std::vector<float> segment, suffixMinima;  // suffixMinima has one more, at 1, for the window that is a whole segment
    float prefixMinimum = 1.0f;

    // The release.
    double fastGain = 1.0, slowGain = 1.0;
    double fastRelease = 0.0, deepRelease = 0.0, slowAttack = 0.0, slowRelease = 0.0;
    double perDeepReduction = 0.0;             // 1 / (1 - the gain from which the fast release is the deep one)

    // The two averages, over gains as integers of 2^-24 so that their running sums are exact.
    int firstLength = 1, secondLength = 1, ringMask = 0, ringPosition = 0;
    std::vector<std::int32_t> firstRing;
    std::vector<std::int64_t> secondRing;
    std::int64_t firstSum = 0, secondSum = 0;
    double fullScaleSum = 1.0;

    JUCE_LEAK_DETECTOR (DeliveryLimiter)
};
