#include "render/FileRenderer.h"

#include "render/files/AtomicOutputFile.h"
#include "render/files/FileDescriptorInputStream.h"
#include "render/files/FileTags.h"
#include "render/files/Resampler.h"
#include "render/loudness/DeliverySearch.h"
#include "render/loudness/ThresholdSearch.h"

#include <cerrno>
#include <map>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
FileRenderer::Outcome failure (const juce::String& subject, const juce::String& cause)
{
    FileRenderer::Outcome outcome;
    outcome.subject = subject;
    outcome.cause = cause;
    return outcome;
}

// Reads a written file back through the renderer's own readers and measures it as a listener's
// decoder gives it: the output figures of `stats`, and the meter.
juce::Result measureDecoded (const std::string& path, const std::atomic<bool>& cancel, StreamRenderer::Stats& stats,
                             std::shared_ptr<const LoudnessMeter>& meterOut)
{
    juce::String error;
    const auto descriptor = ::open (path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};

    if (descriptor < 0 || ::fstat (descriptor, &info) != 0)
    {
        const auto cause = juce::String (std::strerror (errno));

        if (descriptor >= 0)
            ::close (descriptor);

        return juce::Result::fail (cause);
    }

    const auto decoded = InputAudio::open (std::make_unique<FileDescriptorInputStream> (descriptor, (juce::int64) info.st_size), error);

    if (decoded == nullptr)
        return juce::Result::fail (error);

    constexpr int piece = 8192;
    juce::AudioBuffer<float> buffer (decoded->getNumChannels(), piece);
    auto meter = std::make_shared<LoudnessMeter> (decoded->getNumChannels(), decoded->getSampleRate(), LoudnessMeter::Mode::full, piece);
    auto peak = 0.0f;

    for (juce::int64 start = 0; start < decoded->getLength(); start += piece)
    {
        if (cancel.load())
            return juce::Result::fail ("interrupted");

        const auto numSamples = (int) juce::jmin ((juce::int64) piece, decoded->getLength() - start);

        auto got = numSamples;

        if (! decoded->read (buffer, numSamples, start, error))
        {
            if (! error.startsWith ("truncated"))
                return juce::Result::fail (error);

            // An Opus stream's header can promise a few samples more than its last frame decodes
            // to: the piece is read again sample by sample, up to where the decoder stops.
            for (got = 0; got < numSamples; ++got)
            {
                juce::AudioBuffer<float> one (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), got, 1);

                if (! decoded->read (one, 1, start + got, error))
                    break;
            }
        }

        for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
            peak = juce::jmax (peak, buffer.getMagnitude (channel, 0, got));

        meter->add (buffer, got);

        if (got < numSamples)
            break;
    }

    stats.outputPeak = peak;
    stats.outputLoudness = meter->getFigures();
    meterOut = std::move (meter);
    return juce::Result::ok();
}
} // namespace

FileRenderer::FileRenderer (const RenderOptions& optionsIn, const LimiterSettings& settingsIn,
                            std::shared_ptr<FileDescriptorOutputStream::SystemCalls> outputCallsIn, bool measureOnWorkerThreadIn)
    : options (optionsIn), settings (settingsIn), outputCalls (std::move (outputCallsIn)), measureOnWorkerThread (measureOnWorkerThreadIn)
{
}

StreamRenderer::OutputFormat FileRenderer::outputFormatFor (const RenderOptions& options, const InputAudio& input,
                                                            RenderOptions::Format outputFormat)
{
    using Bits = RenderOptions::Bits;
    const auto flac = outputFormat == RenderOptions::Format::flac;
    auto bits = options.bits;

    if (outputFormat == RenderOptions::Format::mp3 || outputFormat == RenderOptions::Format::opus)
        bits = Bits::float32;

    if (bits == Bits::likeInput)
    {
        if (input.isFloatingPoint() || input.getBitsPerSample() > 24)
            bits = flac ? Bits::int24 : Bits::float32;
        else
            bits = input.getBitsPerSample() <= 16 ? Bits::int16 : Bits::int24;
    }

    StreamRenderer::OutputFormat format;
    format.floatingPoint = bits == Bits::float32;
    format.bitsPerSample = bits == Bits::int16 ? 16 : bits == Bits::int24 ? 24 : 32;
    format.dither = options.dither && ! format.floatingPoint;
    format.sampleRate = options.sampleRate ? (double) *options.sampleRate
                                           : AudioFileWriter::rateFor (RenderOptions::containerOf (outputFormat), input.getSampleRate());
    return format;
}

DeliverySearch::Rule FileRenderer::deliveryRuleFor (const RenderOptions& options)
{
    DeliverySearch::Rule rule;
    rule.targetLufs = options.targetLufs;
    rule.ceilingDb = options.maxTruePeakDb;

    // A gain the user gave stays; with a target or a ceiling and none given, the search chooses it.
    if (options.outputGainGiven || ! (options.targetLufs || options.maxTruePeakDb))
        rule.fixedGainDb = options.outputGainDb;

    return rule;
}

std::unique_ptr<InputAudio> FileRenderer::openInput (const Job& job, Outcome& failed, struct stat* info, int* descriptor)
{
    struct stat inputInfo {};

    if (info == nullptr)
        info = &inputInfo;

    const auto fail = [&] (const juce::String& cause)
    {
        failed = failure (job.inputName, cause);
        return std::unique_ptr<InputAudio>();
    };

    // Looked at before it is opened (opening a FIFO waits for a writer, a device may act on it),
    // and again through the descriptor, so that what was checked is what is read.
    if (::stat (job.input.c_str(), info) != 0)
        return fail (errno == ENOENT ? juce::String ("no such file") : juce::String (std::strerror (errno)));

    if (S_ISDIR (info->st_mode))
        return fail ("is a folder, not an audio file");

    if (! S_ISREG (info->st_mode))
        return fail ("not a regular file");

    const auto inputDescriptor = ::open (job.input.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);

    if (inputDescriptor < 0)
        return fail ("cannot be opened: " + juce::String (std::strerror (errno)));

    struct stat openedInfo {};
    auto inputStream = std::make_unique<FileDescriptorInputStream> (inputDescriptor, (juce::int64) info->st_size);

    if (::fstat (inputDescriptor, &openedInfo) != 0 || openedInfo.st_dev != info->st_dev || openedInfo.st_ino != info->st_ino
        || ! S_ISREG (openedInfo.st_mode))
        return fail ("changed while it was being opened");

    if (info->st_size == 0)
        return fail ("empty file");

    juce::String error;
    auto input = InputAudio::open (std::move (inputStream), error);

    if (input == nullptr)
        return fail (error);

    if (descriptor != nullptr)
        *descriptor = inputDescriptor;

    return input;
}

FileRenderer::Outcome FileRenderer::render (const Job& job, const std::atomic<bool>& cancel,
                                            const StreamRenderer::Progress& progress) const
{
    const auto started = juce::Time::getMillisecondCounterHiRes();

    struct stat inputInfo {};
    Outcome opening;
    auto inputDescriptor = -1;
    const auto input = openInput (job, opening, &inputInfo, &inputDescriptor);

    if (input == nullptr)
        return opening;

    const auto measurement = options.measureLoudness ? StreamRenderer::Measurement::full : StreamRenderer::Measurement::none;
    Outcome outcome;

    // Search passes, each remembered: a render aimed again after a miss searches anew over the same passes.
    std::map<std::pair<float, float>, DeliverySearch::Figures> passesSeen;
    std::map<int, DeliverySearch::Figures> jointPasses; // the joint search's, at unity gain, by threshold
    const auto passMeasurement = options.maxTruePeakDb ? StreamRenderer::Measurement::outputFull
                                                       : StreamRenderer::Measurement::outputIntegrated;

    const auto searchPass = [&] (const StreamRenderer::OutputFormat& format)
    {
        return [&, format] (std::optional<float> threshold, float gain, DeliverySearch::Figures& figures) -> juce::Result
        {
            const auto key = std::make_pair (threshold.value_or (1.0f), gain);

            if (const auto known = passesSeen.find (key); known != passesSeen.end())
            {
                figures = known->second;
                return juce::Result::ok();
            }

            auto trial = settings;

            if (threshold)
                trial.threshold = threshold;

            StreamRenderer renderer (trial, options.blockSize, gain, passMeasurement);
            StreamRenderer::Stats stats;
            const auto rendered = renderer.render (*input, nullptr, format, cancel, progress, stats);
            ++outcome.passes;

            if (rendered.failed())
                return rendered;

            if (std::isnan (stats.outputLoudness.integratedLufs))
                return juce::Result::fail ("its loudness cannot be measured at " + juce::String (stats.outputSampleRate) + " Hz");

            figures = { stats.outputLoudness.integratedLufs, stats.outputLoudness.truePeakDb };
            passesSeen[key] = figures;
            return juce::Result::ok();
        };
    };

    const auto rule = deliveryRuleFor (options);

    // Plans the threshold and gain for a rule aimed at; fails the outcome when it cannot.
    const auto planFor = [&] (std::optional<double> aimLufs, std::optional<double> aimCeiling,
                              const StreamRenderer::OutputFormat& format, DeliverySearch::Plan& plan) -> bool
    {
        auto aimed = rule;
        aimed.targetLufs = aimLufs;
        aimed.ceilingDb = aimCeiling;
        plan = DeliverySearch::plan (aimed, searchPass (format), &jointPasses);

        if (plan.ok)
        {
            outcome.foundThreshold = plan.threshold;
            outcome.chosenOutputGain = plan.gainChosen ? std::optional<float> (plan.outputGainDb) : std::nullopt;
            return true;
        }

        const auto passes = outcome.passes;

        if (plan.error == "interrupted")
            outcome = failure (options.analyze ? job.inputName : job.outputName, options.analyze ? "interrupted" : "interrupted; nothing written");
        else
            outcome = failure (job.inputName, plan.error);

        outcome.passes = passes;
        return false;
    };

    if (options.analyze)
    {
        const auto format = outputFormatFor (options, *input, RenderOptions::Format::wav);
        DeliverySearch::Plan plan;

        if (! planFor (options.targetLufs, options.maxTruePeakDb, format, plan))
            return outcome;

        auto used = settings;

        if (plan.threshold)
            used.threshold = plan.threshold;

        StreamRenderer renderer (used, options.blockSize, plan.outputGainDb, measurement);
        renderer.measureOnWorkerThread (measureOnWorkerThread);
        const auto rendered = renderer.render (*input, nullptr, format, cancel, progress, outcome.stats);

        if (rendered.failed())
            return failure (job.inputName, rendered.getErrorMessage());

        ++outcome.passes;
        outcome.outputMeter = renderer.takeOutputMeter();
        outcome.ok = true;
        outcome.seconds = (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
        return outcome;
    }

    struct stat outputInfo {};

    if (::stat (job.output.c_str(), &outputInfo) == 0)
    {
        // The same file by another name (a link, or a path through a symbolic link) counts as the input.
        if (outputInfo.st_dev == inputInfo.st_dev && outputInfo.st_ino == inputInfo.st_ino)
            return failure (job.outputName, "is the input file; choose another output");

        if (S_ISDIR (outputInfo.st_mode))
            return failure (job.outputName, "is a folder");

        if (! options.force)
            return failure (job.outputName, "already exists (use --force to overwrite)");

        // --force replaces files, never a device, FIFO or socket with one.
        if (! S_ISREG (outputInfo.st_mode))
            return failure (job.outputName, "is not a regular file");
    }

    const auto outputFormat = options.formatFor (job.output);
    const auto format = outputFormatFor (options, *input, outputFormat);

    juce::StringArray warnings;
    FileTags tags;

    if (options.keepTags)
    {
        juce::String problem;
        tags = FileTags::readFile (inputDescriptor, problem);
        tags.dropLoudnessTags();

        // Tags never fail a render whose audio is sound.
        if (problem.isNotEmpty())
            warnings.add ("the tags of " + job.inputName + " " + problem + "; none are carried");
    }

    AudioFileWriter::Settings encoding;
    encoding.container = RenderOptions::containerOf (outputFormat);
    encoding.sampleRate = format.sampleRate;
    encoding.numChannels = input->getNumChannels();
    encoding.bitsPerSample = format.bitsPerSample;
    encoding.floatingPoint = format.floatingPoint;
    encoding.bitrateKbps = options.bitrateKbps;
    encoding.mp3VbrQuality = options.mp3VbrQuality;
    // Unknown: RF64, made WAV at the end if it stays small.
    encoding.numFrames = input->hasKnownLength() ? Resampler::outputLengthFor (input->getLength(), input->getSampleRate(), format.sampleRate) : -1;

    if (! options.sampleRate && ! juce::exactlyEqual (format.sampleRate, input->getSampleRate()))
        outcome.resampledFor = AudioFileWriter::nameOf (encoding.container);

    const auto lossy = AudioFileWriter::isLossy (encoding.container);
    std::unique_ptr<AtomicOutputFile> output;
    std::optional<Outcome> failed; // a render's failure, with the file at fault
    DeliverySearch::Plan plan;
    auto encodedPeak = 0.0f; // lossy: the peak of the samples handed to the encoder

    // One render of the file, planned for what it aims at, and measured as written: the integers
    // as quantised, a lossy file decoded again. The planning before the first one happens before
    // the output is created, so that a target out of reach leaves nothing behind.
    const auto renderFile = [&] (std::optional<double> aimLufs, std::optional<double> aimCeiling,
                                 DeliverySearch::Figures& written) -> juce::Result
    {
        output.reset();

        if (! planFor (aimLufs, aimCeiling, format, plan))
        {
            failed = outcome;
            return juce::Result::fail (outcome.cause);
        }

        const auto fail = [&] (const juce::String& subject, const juce::String& cause)
        {
            const auto passes = outcome.passes;
            failed = failure (subject, cause);
            failed->passes = passes;
            return juce::Result::fail (cause);
        };

        output = std::make_unique<AtomicOutputFile> (job.output, options.force, outputCalls);

        if (const auto opened = output->open(); opened.failed())
            return fail (job.outputName, opened.getErrorMessage());

        juce::String writerError;
        auto writer = AudioFileWriter::create (output->createStream(), encoding, writerError);

        if (writer == nullptr)
            return fail (job.outputName, writerError);

        auto used = settings;

        if (plan.threshold)
            used.threshold = plan.threshold;

        // A lossy file is measured decoded, and the input only once.
        const auto measureNow = ! options.measureLoudness ? StreamRenderer::Measurement::none
                              : ! lossy                   ? StreamRenderer::Measurement::full
                              : outcome.renders == 0      ? StreamRenderer::Measurement::inputFull
                                                          : StreamRenderer::Measurement::none;
        const auto inputLoudness = outcome.stats.inputLoudness;
        StreamRenderer renderer (used, options.blockSize, plan.outputGainDb, measureNow);
        renderer.measureOnWorkerThread (measureOnWorkerThread);
        const auto rendered = renderer.render (*input, writer.get(), format, cancel, progress, outcome.stats);
        ++outcome.passes;

        if (outcome.renders++ > 0 && lossy)
            outcome.stats.inputLoudness = inputLoudness;

        // Finishing the writer completes the file's header.
        const auto finished = writer->finish();
        writer.reset();

        if (rendered.wasOk() && ! finished)
            return fail (job.outputName, "cannot be written: " + output->getWriteError());

        if (rendered.failed())
        {
            const auto& cause = rendered.getErrorMessage();

            if (cause == "interrupted")
                return fail (job.outputName, "interrupted; nothing written");

            if (cause.startsWith ("cannot be written"))
                return fail (job.outputName, "cannot be written: " + output->getWriteError());

            return fail (job.inputName, cause);
        }

        outcome.outputMeter = renderer.takeOutputMeter();

        // What a listener gets from a lossy file is what its decoder makes of it.
        if (lossy && options.measureLoudness)
        {
            // A write that failed on the way (a full disk) is the cause, not the file it left.
            if (output->hasWriteFailed())
                return fail (job.outputName, "cannot be written: " + output->getWriteError());

            encodedPeak = outcome.stats.outputPeak;
            std::shared_ptr<const LoudnessMeter> decodedMeter;
            const auto decoded = measureDecoded (output->getTemporaryPath(), cancel, outcome.stats, decodedMeter);

            if (decoded.failed())
                return fail (job.outputName, decoded.getErrorMessage() == "interrupted" ? juce::String ("interrupted; nothing written")
                                                                                        : "cannot be decoded again: " + decoded.getErrorMessage());

            outcome.outputMeter = decodedMeter;
            outcome.measuredDecoded = true;
        }

        written = { outcome.stats.outputLoudness.integratedLufs, outcome.stats.outputLoudness.truePeakDb };
        return juce::Result::ok();
    };

    const auto anyRule = options.targetLufs || options.maxTruePeakDb;
    const auto delivery = DeliverySearch::deliver (options.targetLufs, options.maxTruePeakDb, renderFile, anyRule ? maxRenders : 1);

    if (delivery.kind == DeliverySearch::Delivery::Kind::failed)
        return *failed;

    if (delivery.kind == DeliverySearch::Delivery::Kind::outOfReach)
    {
        output.reset();
        const auto passes = outcome.passes;
        juce::StringArray asked, read;

        if (options.targetLufs)
        {
            asked.add (ThresholdSearch::formatLoudness (*options.targetLufs));
            read.add (ThresholdSearch::formatLoudness (delivery.figures.integratedLufs));
        }

        if (options.maxTruePeakDb)
        {
            asked.add ("at most " + DeliverySearch::formatCeiling (*options.maxTruePeakDb));
            read.add (DeliverySearch::formatCeiling (delivery.figures.truePeakDb));
        }

        outcome = failure (job.inputName, asked.joinIntoString (", ") + " is out of reach as written: "
                                              + (delivery.renders > 1 ? "the last of " + juce::String (delivery.renders) + " renders read "
                                                                      : juce::String ("the render read "))
                                              + read.joinIntoString (", ") + (lossy ? " decoded" : "") + "; nothing written");
        outcome.passes = passes;
        return outcome;
    }

    if (options.keepTags)
        if (const auto tagged = writeTags (tags, *output, encoding.container, outcome.stats, job, warnings); tagged.failed())
            return failure (job.outputName, "cannot be written: " + tagged.getErrorMessage());

    // Interrupted while the tags went in: nothing appears.
    if (cancel.load())
        return failure (job.outputName, "interrupted; nothing written");

    if (const auto committed = output->commit(); committed.failed())
        return failure (job.outputName, committed.getErrorMessage());

    outcome.warnings.addArray (warnings);

    // Decoders of lossy formats can overshoot full scale where the source reaches it.
    if (lossy && juce::jmax (encodedPeak, outcome.stats.outputPeak) >= 1.0f)
        outcome.warnings.add ("the audio peaks at " + juce::String (20.0 * std::log10 ((double) juce::jmax (encodedPeak, outcome.stats.outputPeak)), 1)
                              + " dBFS; " + AudioFileWriter::nameOf (encoding.container) + " decoders can clip it");

    outcome.ok = true;
    outcome.seconds = (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
    return outcome;
}

juce::Result FileRenderer::writeTags (FileTags& tags, AtomicOutputFile& output, AudioFileWriter::Container container,
                                      const StreamRenderer::Stats& stats, const Job& job, juce::StringArray& warnings) const
{
    if (options.replayGain)
    {
        const auto& loudness = stats.outputLoudness;

        if (std::isfinite (loudness.integratedLufs) && std::isfinite (loudness.truePeakDb))
            tags.addReplayGain (loudness.integratedLufs, loudness.truePeakDb, container);
        else
            warnings.add ("no ReplayGain tags: the output is too quiet to measure");
    }

    if (! tags.isEmpty())
    {
        // The writer's last bytes reach the file before TagLib opens it by its name.
        output.createStream()->flush();

        if (const auto written = tags.writeInto (output.getTemporaryPath().c_str(), container); written.failed())
            return written;
    }

    if (! tags.notCarried.isEmpty())
        warnings.add ("not carried from " + job.inputName + ": " + tags.notCarried.joinIntoString (", "));

    return juce::Result::ok();
}
