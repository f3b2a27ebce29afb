#include "render/StreamRenderer.h"

#include "render/files/Resampler.h"
#include "render/files/SampleQuantiser.h"
#include "render/loudness/MeteringThread.h"

#include <cmath>
#include <optional>
#include <vector>

namespace
{
// Frames read and written at once: a multiple of the block length, so that no block straddles two pieces.
int pieceLength (int blockSize)
{
    constexpr int preferred = 8192;
    return blockSize * juce::jmax (1, preferred / blockSize);
}

float peakOf (const juce::AudioBuffer<float>& buffer, int numChannels, int numSamples)
{
    auto peak = 0.0f;

    for (int channel = 0; channel < numChannels; ++channel)
    {
        const auto* samples = buffer.getReadPointer (channel);

        for (int i = 0; i < numSamples; ++i)
        {
            const auto magnitude = std::abs (samples[i]);

            if (std::isfinite (magnitude) && magnitude > peak)
                peak = magnitude;
        }
    }

    return peak;
}

// Integers left-justified in 32 bits back to floats, full scale at 1.0.
constexpr double fromLeftJustified = 1.0 / 2147483648.0;

// The render every 100 ms: the limiting as accounted, the loudness and peaks from the meters'
// own 100 ms blocks (the output's, resampled, are 100 ms long too).
std::shared_ptr<LoudnessTimeline> timelineOf (const LimitingAccount& limiting, const LoudnessMeter* input, const LoudnessMeter* output)
{
    auto timeline = std::make_shared<LoudnessTimeline>();
    const auto& reductions = limiting.getBlocks();
    timeline->blocks.resize (reductions.size());

    for (size_t i = 0; i < reductions.size(); ++i)
    {
        auto& block = timeline->blocks[i];
        const auto index = (juce::int64) i;
        block.gainReductionDb = reductions[i];

        if (input != nullptr)
        {
            block.inputMomentaryLufs = input->momentaryLufs (index);
            block.inputShortTermLufs = input->shortTermLufs (index);
            block.inputRmsDb = input->windowRmsDb (index);
        }

    }

    if (output != nullptr)
        StreamRenderer::takeOutputSeries (*timeline, *output);

    return timeline;
}
} // namespace

void StreamRenderer::takeOutputSeries (LoudnessTimeline& timeline, const LoudnessMeter& output)
{
    for (size_t i = 0; i < timeline.blocks.size(); ++i)
    {
        auto& block = timeline.blocks[i];
        const auto index = (juce::int64) i;
        block.outputMomentaryLufs = output.momentaryLufs (index);
        block.outputShortTermLufs = output.shortTermLufs (index);
        block.outputSamplePeakDb = output.blockSamplePeakDb (index);
        block.outputTruePeakDb = output.blockTruePeakDb (index);
        block.outputRmsDb = output.windowRmsDb (index);
    }
}

// The input's and the output's meters, each fed directly or through a thread beside the render.
class StreamRenderer::Metering
{
public:
    // The output's channels carry what the input's do: one layout weighs both.
    Metering (Measurement measured, bool onWorkerThread, bool recordsTimeline, const ChannelLayout::Types& channels, double inputRate,
              double outputRate, int piece, int outputPiece, double limitingRate)
        : limiting (limitingRate, recordsTimeline)
    {
        const auto numChannels = channels.size();

        if (measured == Measurement::full || measured == Measurement::inputFull)
            input.emplace (channels, inputRate, LoudnessMeter::Mode::full, piece);

        if (measured != Measurement::none && measured != Measurement::inputFull)
            output = std::make_unique<LoudnessMeter> (channels, outputRate, measured == Measurement::outputIntegrated
                                                                                ? LoudnessMeter::Mode::integratedOnly
                                                                                : LoudnessMeter::Mode::full, outputPiece);

        if (recordsTimeline && output != nullptr)
            output->keepBlockPeaks();

        if (recordsTimeline && input)
            input->keepRmsWindows();

        if (onWorkerThread && ((input && input->isValid()) || (output && output->isValid())))
            thread.emplace (numChannels, juce::jmax (piece, outputPiece));
    }

    void addInput (const juce::AudioBuffer<float>& audio, int numSamples) { add (input ? &*input : nullptr, audio, numSamples); }
    void addOutput (const juce::AudioBuffer<float>& audio, int numSamples) { add (output.get(), audio, numSamples); }

    /** Waits for the thread's last pieces: the figures are complete after it. */
    void finish()
    {
        if (thread)
            thread->finish();
    }

    std::optional<LoudnessMeter> input;
    std::unique_ptr<LoudnessMeter> output;
    LimitingAccount limiting; // of the input's frames, or of the output's where the delivery limiter runs on them

private:
    void add (LoudnessMeter* meter, const juce::AudioBuffer<float>& audio, int numSamples)
    {
        if (thread && meter != nullptr && meter->isValid())
            thread->add (*meter, audio, numSamples);
        else if (meter != nullptr)
            meter->add (audio, numSamples);
    }

    std::optional<MeteringThread> thread; // last: it stops before the meters it feeds go
};

// The output as it leaves the processor, or the resampler: measured, quantised, written. Integer
// output is quantised in measuring passes too: what is measured is what is written.
class StreamRenderer::OutputStage
{
public:
    OutputStage (const SampleFormat& formatIn, int numChannelsIn, int maxFrames, AudioFileWriter* writerIn,
                 Metering& meteringIn, Stats& statsIn, bool unclippedIn)
        : format (formatIn), numChannels (numChannelsIn), outputPiece (maxFrames), writer (writerIn),
          metering (meteringIn), stats (statsIn), unclipped (unclippedIn)
    {
        if (format.floatingPoint)
            return;

        integers.resize ((size_t) (numChannels * outputPiece));
        quantised.setSize (numChannels, outputPiece);

        for (int channel = 0; channel < numChannels; ++channel)
        {
            // One noise sequence per channel, so that left and right get independent dither.
            quantisers.emplace_back (format.bitsPerSample, format.dither, ditherSeed + channel);
            integerChannels[channel] = integers.data() + channel * outputPiece;
        }
    }

    bool deliver (const juce::AudioBuffer<float>& output, int numSamples)
    {
        if (! format.floatingPoint)
            quantise (output, numSamples);

        const auto& written = format.floatingPoint ? output : quantised;
        stats.outputPeak = juce::jmax (stats.outputPeak, peakOf (written, numChannels, numSamples));
        stats.outputLength += numSamples;

        metering.addOutput (written, numSamples);

        if (writer == nullptr)
            return true; // the pass only measures

        if (format.floatingPoint)
            return writer->write (output.getArrayOfReadPointers(), numSamples);

        return writer->write (integerChannels, numSamples);
    }

private:
    // The integers as a reader gets them back, clipped and dithered, are what is measured.
    void quantise (const juce::AudioBuffer<float>& output, int numSamples)
    {
        for (int channel = 0; channel < numChannels; ++channel)
        {
            auto* integersOfChannel = integers.data() + channel * outputPiece;
            stats.clippedSamples += quantisers[(size_t) channel].convert (output.getReadPointer (channel),
                                                                          integersOfChannel, numSamples);
            auto* samples = quantised.getWritePointer (channel);

            for (int i = 0; i < numSamples; ++i)
                samples[i] = (float) ((double) integersOfChannel[i] * fromLeftJustified);

            if (unclipped)
                restoreBeyondFullScale (output.getReadPointer (channel), samples, numSamples);
        }
    }

    // Samples the quantiser clipped are measured as they left the processor.
    static void restoreBeyondFullScale (const float* source, float* measured, int numSamples)
    {
        for (int i = 0; i < numSamples; ++i)
            if (std::abs (source[i]) > 1.0f && std::isfinite (source[i]))
                measured[i] = source[i];
    }

    const SampleFormat& format;
    const int numChannels, outputPiece;
    AudioFileWriter* const writer;
    Metering& metering;
    Stats& stats;
    const bool unclipped;
    std::vector<int> integers;
    juce::AudioBuffer<float> quantised;
    std::vector<SampleQuantiser> quantisers;
    const int* integerChannels[MultichannelLimiter::maxChannels] {};
};

// DeliveryLimiter on the output's samples, block after block, with its delay taken off: the first
// samples it puts out (its latency) are dropped and as many zeros are fed after the last, so that
// the output starts, ends and lasts as the input. Its gains give the account directly. What it
// puts out goes on a piece at a time, not a block: a writer's call costs a system call.
class StreamRenderer::AlignedLimiter
{
public:
    AlignedLimiter (int numChannelsIn, double sampleRate, int blockSizeIn, int maxFrames, const DeliveryLimiter::Parameters& parameters,
                    LimitingAccount& accountIn)
        : numChannels (numChannelsIn), blockSize (blockSizeIn), account (accountIn), work (numChannels, juce::jmax (blockSize, maxFrames)),
          gains ((size_t) blockSize, 1.0f)
    {
        limiter.prepare ({ sampleRate, (juce::uint32) blockSize, (juce::uint32) numChannels }, parameters);
        toDrop = limiter.getLatencySamples();
    }

    bool process (const juce::AudioBuffer<float>& input, int numSamples, const Resampler::Consumer& deliver)
    {
        for (int offset = 0; offset < numSamples;)
        {
            const auto length = juce::jmin (work.getNumSamples(), numSamples - offset);

            for (int channel = 0; channel < numChannels; ++channel)
                work.copyFrom (channel, 0, input, channel, offset, length);

            if (! limitAndDeliver (length, deliver))
                return false;

            offset += length;
        }

        return true;
    }

    /** The samples still in the limiter's delay, pushed out by zeros. */
    bool finish (const Resampler::Consumer& deliver)
    {
        for (auto remaining = limiter.getLatencySamples(); remaining > 0;)
        {
            const auto length = juce::jmin (work.getNumSamples(), remaining);
            work.clear (0, length);

            if (! limitAndDeliver (length, deliver))
                return false;

            remaining -= length;
        }

        return true;
    }

private:
    // The limiter takes the work's samples a block at a time; the dropped ones are all at the
    // start of the stream, so what is kept of a piece is its end.
    bool limitAndDeliver (int length, const Resampler::Consumer& deliver)
    {
        auto firstKept = 0;

        for (int offset = 0; offset < length; offset += blockSize)
        {
            const auto blockLength = juce::jmin (blockSize, length - offset);
            juce::dsp::AudioBlock<float> block (work.getArrayOfWritePointers(), (size_t) numChannels, (size_t) offset, (size_t) blockLength);
            limiter.process (juce::dsp::ProcessContextReplacing<float> (block), gains.data());

            const auto dropped = juce::jmin (toDrop, blockLength);
            toDrop -= dropped;
            firstKept += dropped;
            const auto kept = blockLength - dropped;

            if (kept == 0)
                continue;

            auto smallest = 1.0f;
            auto summedDb = 0.0;

            for (int i = dropped; i < blockLength; ++i)
            {
                if (gains[(size_t) i] < 1.0f)
                {
                    smallest = juce::jmin (smallest, gains[(size_t) i]);
                    summedDb -= 20.0 * std::log10 ((double) juce::jmax (gains[(size_t) i], 1.0e-6f));
                }
            }

            account.add (position, kept, smallest < 1.0f ? -20.0f * std::log10 (juce::jmax (smallest, 1.0e-6f)) : 0.0f, summedDb);
            position += kept;
        }

        if (firstKept == length)
            return true;

        const juce::AudioBuffer<float> output (work.getArrayOfWritePointers(), numChannels, firstKept, length - firstKept);
        return deliver (output, length - firstKept);
    }

    const int numChannels, blockSize;
    LimitingAccount& account;
    DeliveryLimiter limiter;
    juce::AudioBuffer<float> work;
    std::vector<float> gains;
    int toDrop = 0;
    juce::int64 position = 0; // of the output, as delivered
};

StreamRenderer::StreamRenderer (const LimiterSettings& settingsIn, int blockSizeIn, float outputGainDbIn, Measurement measurementIn)
    : settings (settingsIn), blockSize (blockSizeIn), outputGainDb (outputGainDbIn), measurement (measurementIn)
{
    jassert (blockSize > 0);
}

void StreamRenderer::process (MultichannelLimiter* limiter, juce::AudioBuffer<float>& buffer, int numSamples,
                              juce::int64 position, LimitingAccount& limiting) const
{
    // The delivery engine's gain, on the input; its limiter runs later, on the output's samples.
    if (limiter == nullptr)
    {
        if (! juce::exactlyEqual (outputGainDb, 0.0f))
            buffer.applyGain (0, numSamples, juce::Decibels::decibelsToGain (outputGainDb, -100.0f));

        return;
    }

    const auto numChannels = buffer.getNumChannels();

    for (int channel = 0; channel < numChannels; ++channel)
        unprocessed.copyFrom (channel, 0, buffer, channel, 0, numSamples);

    for (int offset = 0; offset < numSamples; offset += blockSize)
    {
        const auto length = juce::jmin (blockSize, numSamples - offset);
        juce::AudioBuffer<float> block (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), offset, length);
        limiter->processBlock (block);
    }

    // At 0 dB the processor's samples go on untouched.
    if (! juce::exactlyEqual (outputGainDb, 0.0f))
        buffer.applyGain (0, numSamples, juce::Decibels::decibelsToGain (outputGainDb, -100.0f));

    // What every stage and the clip did, sample by sample: the output against the input times the
    // gain the chain applies where it does not limit. Near-silent samples say nothing about it.
    for (int offset = 0; offset < numSamples; offset += blockSize)
    {
        const auto length = juce::jmin (blockSize, numSamples - offset);
        auto largestDb = 0.0f;
        auto summedDb = 0.0;

        for (int channel = 0; channel < numChannels; ++channel)
        {
            const auto* in = unprocessed.getReadPointer (channel, offset);
            const auto* out = buffer.getReadPointer (channel, offset);

            for (int i = 0; i < length; ++i)
            {
                const auto expected = std::abs (in[i]) * staticGain;

                if (expected < 1.0e-6f || std::abs (out[i]) >= expected * 0.9999f)
                    continue;

                const auto reductionDb = (float) (-20.0 * std::log10 (juce::jmax ((double) std::abs (out[i]) / (double) expected, 1.0e-6)));
                largestDb = juce::jmax (largestDb, reductionDb);
                summedDb += (double) reductionDb / (double) numChannels;
            }
        }

        limiting.add (position + offset, length, largestDb, summedDb);
    }
}

juce::Result StreamRenderer::stream (InputAudio& input, MultichannelLimiter* limiter, Resampler* resampler,
                                     const Resampler::Consumer& deliver, Metering& metering, const std::atomic<bool>& cancel,
                                     const Progress& progress, Stats& stats, juce::int64& framesRead) const
{
    const auto numChannels = input.getNumChannels();
    const auto length = input.getLength(); // unknownLength: read to the end
    const auto piece = pieceLength (blockSize);
    juce::AudioBuffer<float> buffer (numChannels, piece);

    while (! input.hasKnownLength() || framesRead < length)
    {
        if (cancel.load())
            return juce::Result::fail ("interrupted");

        const auto wanted = input.hasKnownLength() ? (int) juce::jmin ((juce::int64) piece, length - framesRead) : piece;
        juce::String error;
        const auto numSamples = input.readUpTo (buffer, wanted, framesRead, error);

        if (numSamples < 0)
            return juce::Result::fail (error);

        if (numSamples == 0)
            break; // the end of a file of unknown length

        stats.inputPeak = juce::jmax (stats.inputPeak, peakOf (buffer, numChannels, numSamples));
        metering.addInput (buffer, numSamples);
        process (limiter, buffer, numSamples, framesRead, metering.limiting);

        if (resampler != nullptr ? ! resampler->process (buffer, numSamples, deliver, error) : ! deliver (buffer, numSamples))
            return juce::Result::fail (error.isNotEmpty() ? error : "cannot be written");

        framesRead += numSamples;

        if (progress)
            progress (framesRead, length, input.getSampleRate());
    }

    // The resampler's filter holds the last few milliseconds until the input is declared ended.
    if (juce::String error; resampler != nullptr && ! resampler->finish (deliver, error))
        return juce::Result::fail (error.isNotEmpty() ? error : "cannot be written");

    return juce::Result::ok();
}

juce::Result StreamRenderer::makeResampler (int numChannels, double inputRate, double outputRate, std::unique_ptr<Resampler>& resampler)
{
    if (juce::exactlyEqual (outputRate, inputRate))
        return juce::Result::ok();

    juce::String error;
    resampler = Resampler::create (numChannels, inputRate, outputRate, error);
    return resampler != nullptr ? juce::Result::ok() : juce::Result::fail (error);
}

juce::Result StreamRenderer::prepareEngine (int numChannels, double sampleRate, int piece, std::unique_ptr<MultichannelLimiter>& limiter)
{
    if (deliveryEngine)
    {
        if (numChannels > DeliveryLimiter::maxChannels)
            return juce::Result::fail ("the delivery limiter does not take " + juce::String (numChannels) + " channels");

        return juce::Result::ok();
    }

    jassert (outputGainDb >= -24.0f && outputGainDb <= 0.0f);

    // Fresh processors, as a host would start an offline render with.
    limiter = std::make_unique<MultichannelLimiter> (numChannels);

    if (! limiter->prepare (settings, sampleRate, blockSize))
        return juce::Result::fail ("the processor does not take " + juce::String (numChannels) + " channels");

    staticGain = limiter->getStaticGain() * juce::Decibels::decibelsToGain (outputGainDb, -100.0f);
    unprocessed.setSize (numChannels, piece);
    return juce::Result::ok();
}

juce::Result StreamRenderer::render (InputAudio& input, AudioFileWriter* writer, const SampleFormat& format,
                                     const std::atomic<bool>& cancel, const Progress& progress, Stats& stats)
{
    const auto numChannels = input.getNumChannels();
    const auto sampleRate = input.getSampleRate();
    const auto length = input.getLength(); // unknownLength: read to the end

    stats = {};
    stats.length = input.hasKnownLength() ? length : 0;
    stats.sampleRate = sampleRate;
    stats.numChannels = numChannels;
    stats.channelTypes = input.getChannelTypes();

    // The processor runs at the input's rate; what is measured and written may be resampled after it.
    const auto outputRate = format.sampleRate > 0.0 ? format.sampleRate : sampleRate;
    std::unique_ptr<Resampler> resampler;

    if (const auto made = makeResampler (numChannels, sampleRate, outputRate, resampler); made.failed())
        return made;

    stats.outputSampleRate = outputRate;

    const auto piece = pieceLength (blockSize);
    std::unique_ptr<MultichannelLimiter> limiter;

    if (const auto prepared = prepareEngine (numChannels, sampleRate, piece, limiter); prepared.failed())
        return prepared;

    const auto outputPiece = resampler != nullptr ? Resampler::maxOutputFrames : piece;
    outputMeter.reset();
    timeline.reset();
    const auto limitsOutput = deliveryEngine && deliveryLimiter.has_value();
    Metering metering (measurement, measureOnWorker, recording, input.getChannelTypes(), sampleRate, outputRate, piece, outputPiece,
                       limitsOutput ? outputRate : sampleRate);
    stats.loudnessUnmeasurable = metering.output && ! metering.output->isValid();

    // Made once, as the resampler takes it for every piece.
    OutputStage stage (format, numChannels, outputPiece, writer, metering, stats, unclipped && writer == nullptr);
    const Resampler::Consumer deliver = [this, &stage] (const juce::AudioBuffer<float>& output, int numSamples)
    {
        if (outputObserver)
            outputObserver (output, numSamples);

        return stage.deliver (output, numSamples);
    };

    // The delivery limiter holds its ceiling on the samples written: after the resampler.
    std::optional<AlignedLimiter> aligned;

    if (limitsOutput)
        aligned.emplace (numChannels, outputRate, blockSize, outputPiece, *deliveryLimiter, metering.limiting);

    const Resampler::Consumer limitThenDeliver = [&aligned, &deliver] (const juce::AudioBuffer<float>& output, int numSamples)
    {
        return aligned->process (output, numSamples, deliver);
    };

    juce::int64 framesRead = 0;

    if (const auto streamed = stream (input, limiter.get(), resampler.get(), aligned ? limitThenDeliver : deliver, metering, cancel,
                                      progress, stats, framesRead);
        streamed.failed())
        return streamed;

    if (aligned && ! aligned->finish (deliver))
        return juce::Result::fail ("cannot be written");

    if (limiter != nullptr)
        limiter->releaseResources();

    metering.finish();

    if (framesRead == 0)
        return juce::Result::fail ("holds no audio");

    keepFigures (metering, framesRead, sampleRate, limitsOutput, stats);
    return juce::Result::ok();
}

void StreamRenderer::keepFigures (Metering& metering, juce::int64 framesRead, double sampleRate, bool limitsOutput, Stats& stats)
{
    stats.length = framesRead;
    metering.limiting.finish (limitsOutput ? stats.outputLength : framesRead);
    stats.limiting = metering.limiting.getFigures();
    stats.largestGainReductionDb = (float) stats.limiting.largestDb;

    if (recording)
    {
        timeline = timelineOf (metering.limiting, metering.input ? &*metering.input : nullptr, metering.output.get());
        timeline->lengthSeconds = (double) framesRead / sampleRate;
    }

    if (metering.input)
        stats.inputLoudness = metering.input->getFigures();

    if (metering.output)
        stats.outputLoudness = metering.output->getFigures();

    outputMeter = std::move (metering.output);
}

std::unique_ptr<LoudnessMeter> StreamRenderer::takeOutputMeter()
{
    return std::move (outputMeter);
}
