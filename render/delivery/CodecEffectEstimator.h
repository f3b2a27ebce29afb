#pragma once

#include "render/StreamRenderer.h"

#include <vector>

/** How a lossy encoder moves a render's integrated loudness and true peak, estimated before the
    whole file is encoded: a few excerpts of the input, where it is loudest and peaks highest, are
    rendered at the planned threshold and gain, encoded and decoded again through the same encoder
    settings, and measured before and after. A delivery aims its full render off by that, so that
    the first encode usually lands within the rule.

    The excerpts are joined into one short input, each faded in and out over fadeSeconds so
    that the joins are not clicks the encoder would smear into peaks of its own, and each starts a
    little before the second it was chosen for, so that the limiter's release and the encoder have
    settled there. Both sides are measured over the same joined audio, so the difference is the
    codec's alone. The excerpts and their encoding go through temporary files, not memory. */
class CodecEffectEstimator
{
public:
    /** What the codec adds: decoded minus as rendered. */
    struct Effect
    {
        double loudnessDb = 0.0, truePeakDb = 0.0;
    };

    /** One second of the render, as the excerpts are chosen by. */
    struct Second
    {
        double meanSquare = 0.0; // over the channels together
        float peak = 0.0f;
    };

    /** A stretch of the input, in its frames. */
    struct Excerpt
    {
        juce::int64 start = 0, length = 0;
    };

    /** Before the second an excerpt is chosen for, and after it. */
    static constexpr double preRollSeconds = 1.5, tailSeconds = 1.5;

    /** The excerpts' share of the input, and the most they take in all. */
    static constexpr double shareOfInput = 0.05, mostSeconds = 40.0;

    static constexpr double fadeSeconds = 0.2;

    /** A few seconds show fewer of an encoder's overshoots than the whole file, whose true peak
        rises a few tenths more than theirs (0.22 dB through MP3 on the benchmark's ten-minute
        master): a render aims under by this as well. */
    static constexpr double peakShortfallDb = 0.2;

    /** The estimate is made again at the aimed setting where the aim took the limiter's ceiling
        more than this under the one the excerpts went through: a codec overshoots further the
        deeper the limiter works. */
    static constexpr double reestimateBelowDb = 0.6;

    /** How the names of this process's temporary files begin. */
    static juce::String temporaryPrefix();

    /** Excerpts around the seconds that peak highest (up to half of them), then the loudest seconds, none overlapping,
        within the share above (one at least, the whole input if it is shorter), in order. */
    static std::vector<Excerpt> chooseExcerpts (const std::vector<Second>& seconds, double sampleRate, juce::int64 length);

    /** Reads a file back through the renderer's own readers and measures it as a listener's
        decoder gives it: the output figures of `stats`, and the meter. `audioStream`: a video's
        stream that was written, else its first audio stream. */
    static juce::Result measureDecoded (const std::string& path, const std::atomic<bool>& cancel, StreamRenderer::Stats& stats,
                                        std::shared_ptr<const LoudnessMeter>& meterOut, std::optional<int> audioStream = {});

    /** What rendering an input at `limiter` and `outputGainDb` into `samples` encoded by
        `encoding`: the codec's effect, and the excerpts' frames in `excerptFrames`. */
    struct Job
    {
        const LimiterSettings& limiter;
        int blockSize;
        float outputGainDb;
        const StreamRenderer::SampleFormat& samples;
        const AudioFileWriter::Settings& encoding;
        std::optional<DeliveryLimiter::Parameters> deliveryLimiter {}; // the delivery engine's, after the gain; none: the plug-in's
        bool gainAlone = false; // the delivery engine without its limiter: the gained input only
    };

    /** `located`: the seconds of a pass made already (locate()), which choose the excerpts in place
        of a pass at the job's setting: they are ranked alike wherever the limiter rests, and where
        it acts the input's own highest peaks are where it acts most. */
    static juce::Result estimate (InputAudio& input, const Job& job, const std::atomic<bool>& cancel, Effect& effect,
                                  juce::int64* excerptFrames = nullptr, const std::vector<Second>* located = nullptr);

    /** One pass of the input at the job's setting, unencoded: each second's loudness and peak
        as written, the peak a true peak where the running true peak rose in that second. With
        `figures`, every figure of the output as well, measured as a measuring pass of
        DeliveryPlanner measures it: the delivery engine's pass over the input as it is can be this one. */
    static juce::Result locate (InputAudio& input, const Job& job, const std::atomic<bool>& cancel, std::vector<Second>& seconds,
                                LoudnessMeter::Figures* figures = nullptr);

private:
    static juce::Result writeExcerpts (InputAudio& input, const std::vector<Excerpt>& excerpts, const juce::File& file);
    static juce::Result renderEncoded (const juce::File& excerpts, const Job& job, const juce::File& encoded,
                                       const std::atomic<bool>& cancel, StreamRenderer::Stats& rendered);
};
