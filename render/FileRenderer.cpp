#include "render/FileRenderer.h"

#include "render/delivery/CodecEffectEstimator.h"
#include "render/delivery/DeliveryPlanner.h"
#include "render/files/AtomicOutputFile.h"
#include "render/files/FileDescriptorInputStream.h"
#include "render/files/FileTags.h"
#include "render/delivery/ThresholdSearch.h"

#include <cerrno>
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
} // namespace

// One job's render under way: each step a member, failing with the outcome set (the file at
// fault and why), so that FileRenderer::render reads as the steps.
class FileRenderer::Render
{
public:
    Render (const FileRenderer& rendererIn, const Job& jobIn, const std::atomic<bool>& cancelIn,
            const StreamRenderer::Progress& progressIn)
        : renderer (rendererIn), settings (renderer.settings), job (jobIn), cancel (cancelIn), progress (progressIn)
    {
    }

    bool openInput();   // opened for reading after its checks; the samples it is rendered as
    bool checkOutput(); // nothing in the output's place that must not be replaced
    bool readTags();    // the input's, to carry over; never fails
    bool measure();     // only analysing: planned, rendered and measured, nothing written
    bool deliver();     // planned, rendered and checked as written, planned and rendered again on a miss
    bool writeTags();   // into the finished temporary file
    bool writeTagsInto();
    bool commit();      // the file under its name, complete, and the warnings about it

    // Only the written file waits: what reading the input took (its decoded samples too) goes now.
    void commitLater()
    {
        if (output != nullptr)
        {
            output->leaveFolderUnsynced();
            output->startWriteBack();
        }

        planner.reset();
        input.reset();
        inputDescriptor = -1;
        job.decoded.reset();
    }

    Outcome finished()
    {
        outcome.ok = true;
        outcome.acxLevels = settings.acxLevels;
        outcome.seconds = (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
        return outcome;
    }

    Outcome outcome;
    bool held = false; // every step so far done, the output still under its temporary name
    std::optional<DeliverySearch::Figures> albumGain; // the set's loudness and true peak, for its ReplayGain tags

private:
    bool plan (std::optional<double> aimLufs, std::optional<double> aimCeilingDb, bool roughly = false);
    bool adopt (const DeliverySearch::Plan& plan, std::optional<double> aimLufs, std::optional<double> aimCeilingDb); // the planner's, for these aims
    std::optional<DeliverySearch::Figures> measuredInput() const;
    std::optional<DeliveryLimiter::Parameters> deliveryLimiter() const; // the planned one's, for the delivery engine
    void limit (StreamRenderer& stream) const;
    bool predictCodecEffect();
    std::vector<CodecEffectEstimator::Second> locateInput();
    bool renderOnce (std::optional<double> aimLufs, std::optional<double> aimCeilingDb, DeliverySearch::Figures& written);
    bool writeOutput();
    bool measureDecodedOutput();
    juce::String describeMiss (const DeliverySearch::Figures& figures, int renders, std::optional<double> aimLufs = {},
                               std::optional<double> aimCeilingDb = {}, const juce::String& aimedOutOfReach = {}) const;
    juce::String whyNoReplayGain() const;
    juce::String inRuleTerms (const juce::String& text) const;

    // Always false. What went before the failure is dropped; the passes made stay counted where asked.
    bool fail (const juce::String& subject, const juce::String& cause, bool keepPasses = true)
    {
        const auto passes = outcome.passes;
        outcome = failure (subject, cause);
        outcome.passes = keepPasses ? passes : 0;
        return false;
    }

    const FileRenderer renderer;             // copies: a held render outlives the call, and the
    const RenderSettings& settings;          // renderer, that made it
    Job job;
    const std::atomic<bool>& cancel;
    const StreamRenderer::Progress progress;
    const double started = juce::Time::getMillisecondCounterHiRes();

    std::unique_ptr<InputAudio> input;
    struct stat inputInfo {};
    int inputDescriptor = -1;
    StreamRenderer::SampleFormat samples;
    std::unique_ptr<DeliveryPlanner> planner;
    DeliverySearch::Plan planned;

    FileTags tags;
    juce::StringArray warnings; // shown once the output is committed
    AudioFileWriter::Settings encoding;
    std::unique_ptr<AtomicOutputFile> output;
    float encodedPeak = 0.0f; // lossy: the peak of the samples handed to the encoder
    DeliverySearch::Figures lastWritten; // what the last render measured as written
    CodecEffectEstimator::Effect aimOff; // lossy: what every render aims off by, the codec's predicted effect
    std::optional<LoudnessMeter::Figures> inputAsRead; // lossy: the input measured by the pass over it as it is, at its own rate
    AudioFileWriter::Gapless gapless;    // M4A: the encoder's priming and padding, for iTunSMPB
};

FileRenderer::FileRenderer (const RenderSettings& settingsIn, const LimiterSettings& limiterIn,
                            std::shared_ptr<FileDescriptorOutputStream::SystemCalls> outputCallsIn, bool measureOnWorkerThreadIn)
    : settings (settingsIn), limiter (limiterIn), outputCalls (std::move (outputCallsIn)), measureOnWorkerThread (measureOnWorkerThreadIn)
{
}

FileRenderer::Outcome FileRenderer::render (const Job& job, const std::atomic<bool>& cancel,
                                            const StreamRenderer::Progress& progress) const
{
    if (settings.analyze)
    {
        Render file (*this, job, cancel, progress);
        return file.openInput() && file.measure() ? file.finished() : file.outcome;
    }

    auto file = renderHeld (job, cancel, progress);
    return file.writeTags() ? file.commit() : file.outcome();
}

FileRenderer::Held FileRenderer::renderHeld (const Job& job, const std::atomic<bool>& cancel,
                                             const StreamRenderer::Progress& progress) const
{
    jassert (! settings.analyze);
    auto file = std::make_unique<Render> (*this, job, cancel, progress);
    file->held = file->openInput()
              && file->checkOutput()
              && file->readTags()
              && file->deliver();

    return Held (std::move (file));
}

FileRenderer::Held::Held (std::unique_ptr<Render> renderIn) : render (std::move (renderIn)) {}
FileRenderer::Held::Held (Held&&) noexcept = default;
FileRenderer::Held& FileRenderer::Held::operator= (Held&&) noexcept = default;
FileRenderer::Held::~Held() = default;

const FileRenderer::Outcome& FileRenderer::Held::outcome() const
{
    return render->outcome;
}

void FileRenderer::Held::addAlbumGain (double albumLufs, double albumTruePeakDb)
{
    render->albumGain = DeliverySearch::Figures { albumLufs, albumTruePeakDb };
}

bool FileRenderer::Held::writeTags()
{
    render->held = render->held && render->writeTags();
    return render->held;
}

FileRenderer::Outcome FileRenderer::Held::commit()
{
    return render->held && render->commit() ? render->finished() : render->outcome;
}

void FileRenderer::Held::commitLater()
{
    render->commitLater();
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
    auto input = job.decoded != nullptr ? InputAudio::overDecoded (job.decoded, std::move (inputStream))
                                        : InputAudio::open (std::move (inputStream), error, job.audioStream);

    if (input == nullptr)
        return fail (error);

    if (descriptor != nullptr)
        *descriptor = inputDescriptor;

    return input;
}

std::optional<FileRenderer::Outcome> FileRenderer::settingsProblem (const Job& job, const InputAudio& input, const LimiterSettings& limiter,
                                                                    const RenderSettings& settings)
{
    const auto channels = input.getNumChannels();

    // The unlinked limiter's one detector runs through a pair of channels; the delivery limiter links all.
    if (channels > 2 && ! limiter.isLinked() && ! settings.usesDeliveryEngine())
    {
        auto problem = failure ("--link off", job.inputName + " has " + juce::String (channels)
                                              + " channels; link off is defined for mono and stereo only");
        problem.usage = true;
        return problem;
    }

    if (channels > 2 && settings.acxLevels)
        return failure (job.inputName, "has " + juce::String (channels) + " channels; ACX takes mono or stereo only");

    // What the output cannot hold (a layout, a stream of the input's) is said before any pass.
    if (const auto problem = AudioFileWriter::outputProblem (settings.formatRendered().encodingFor (input, job.input, job.audioStream));
        problem.isNotEmpty())
        return failure (settings.analyze ? job.inputName : job.outputName, problem);

    return std::nullopt;
}

bool FileRenderer::Render::openInput()
{
    input = FileRenderer::openInput (job, outcome, &inputInfo, &inputDescriptor);

    if (input == nullptr)
        return false;

    if (auto problem = settingsProblem (job, *input, renderer.limiter, settings))
    {
        outcome = *problem;
        input.reset();
        return false;
    }

    samples = settings.formatRendered().samplesFor (*input);
    planner = std::make_unique<DeliveryPlanner> (*input, renderer.limiter, settings.blockSize, samples,
                                                 settings.delivery.ceilingDb.has_value(), cancel, progress, outcome.passes);
    planner->planAcxLevels (settings.acxLevels);

    // ACX's ceiling is a sample peak.
    if (settings.usesDeliveryEngine())
        planner->useDeliveryLimiter (settings.acxLevels ? DeliveryLimiter::Detection::samplePeak : DeliveryLimiter::Detection::truePeak);

    if (const auto known = measuredInput())
        planner->knowInput (*known);

    // A second opening for a pass beside another, as long as it is the same file.
    planner->useThreads (settings.threads, [this]
    {
        Outcome ignored;
        struct stat info {};
        auto again = FileRenderer::openInput (job, ignored, &info);
        const auto same = again != nullptr && info.st_dev == inputInfo.st_dev && info.st_ino == inputInfo.st_ino;
        return same ? std::move (again) : std::unique_ptr<InputAudio>();
    });
    return true;
}

// The figures handed in stand for the first pass only where it would read the same samples:
// the input's, at its own rate, with every figure the pass takes.
std::optional<DeliverySearch::Figures> FileRenderer::Render::measuredInput() const
{
    if (! job.inputFigures || ! settings.usesDeliveryEngine() || settings.acxLevels
        || ! juce::exactlyEqual (samples.sampleRate, input->getSampleRate()))
        return std::nullopt;

    const auto figures = DeliveryPlanner::figuresOf (*job.inputFigures, false);

    for (const auto figure : { figures.integratedLufs, figures.truePeakDb, figures.maxShortTermLufs, figures.maxMomentaryLufs })
        if (std::isnan (figure))
            return std::nullopt;

    return figures;
}

bool FileRenderer::Render::checkOutput()
{
    struct stat outputInfo {};

    if (job.toStandardOutput)
        return true;

    if (::stat (job.output.c_str(), &outputInfo) != 0)
        return true;

    // The same file by another name (a link, or a path through a symbolic link) counts as the input.
    if (outputInfo.st_dev == inputInfo.st_dev && outputInfo.st_ino == inputInfo.st_ino)
        return fail (job.outputName, "is the input file; choose another output");

    if (S_ISDIR (outputInfo.st_mode))
        return fail (job.outputName, "is a folder");

    if (! settings.overwrite)
        return fail (job.outputName, "already exists (use --force to overwrite)");

    // --force replaces files, never a device, FIFO or socket with one.
    if (! S_ISREG (outputInfo.st_mode))
        return fail (job.outputName, "is not a regular file");

    return true;
}

bool FileRenderer::Render::readTags()
{
    if (! settings.keepTags)
        return true;

    juce::String problem;
    tags = FileTags::readFile (inputDescriptor, problem);
    tags.dropLoudnessTags();

    // Tags never fail a render whose audio is sound.
    if (problem.isNotEmpty())
        warnings.add ("the tags of " + job.inputName + " " + problem + "; none are carried");

    return true;
}

bool FileRenderer::Render::plan (std::optional<double> aimLufs, std::optional<double> aimCeilingDb, bool roughly)
{
    auto aimed = settings.delivery;
    aimed.targetLufs = aimLufs;
    aimed.ceilingDb = aimCeilingDb;
    return adopt (planner->plan (aimed, roughly), aimLufs, aimCeilingDb);
}

bool FileRenderer::Render::adopt (const DeliverySearch::Plan& plan, std::optional<double> aimLufs, std::optional<double> aimCeilingDb)
{
    planned = plan;

    if (planned.ok)
    {
        outcome.foundThreshold = planned.threshold;
        outcome.chosenOutputGain = planned.gainChosen ? std::optional<float> (planned.outputGainDb) : std::nullopt;
        outcome.limiterCeilingDb = planned.limiterCeilingDb;
        return true;
    }

    if (planned.outOfReach && outcome.renders > 0)
        fail (job.inputName, describeMiss (lastWritten, outcome.renders, aimLufs, aimCeilingDb, planned.error));
    else if (planned.error != "interrupted")
        fail (job.inputName, inRuleTerms (planned.error));
    else if (settings.analyze)
        fail (job.inputName, "interrupted");
    else
        fail (job.outputName, "interrupted; nothing written");

    return false;
}

std::optional<DeliveryLimiter::Parameters> FileRenderer::Render::deliveryLimiter() const
{
    if (! planned.limiterCeilingDb)
        return std::nullopt;

    return DeliveryLimiter::Parameters { *planned.limiterCeilingDb, settings.acxLevels ? DeliveryLimiter::Detection::samplePeak
                                                                                       : DeliveryLimiter::Detection::truePeak };
}

void FileRenderer::Render::limit (StreamRenderer& stream) const
{
    if (const auto parameters = deliveryLimiter())
        stream.limitWith (parameters);
}

bool FileRenderer::Render::measure()
{
    // A lossy file is what its decoder makes of it: encoded and checked as a render does, into a
    // temporary file that is never put in place.
    if (AudioFileWriter::isLossy (settings.format.container))
    {
        const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory);
        job.output = folder.getChildFile ("corvane-analyze").getFullPathName().toStdString();
        job.outputName = job.inputName;
        const auto measured = deliver();
        output.reset();
        return measured;
    }

    if (! plan (settings.delivery.targetLufs, settings.delivery.ceilingDb))
        return false;

    const auto used = renderer.limiter.withThreshold (planned.threshold);
    StreamRenderer stream (used, settings.blockSize, planned.outputGainDb,
                           settings.measureLoudness ? StreamRenderer::Measurement::full : StreamRenderer::Measurement::none);
    limit (stream);
    stream.measureOnWorkerThread (renderer.measureOnWorkerThread);
    stream.recordTimeline (settings.recordTimeline);

    if (const auto rendered = stream.render (*input, nullptr, samples, cancel, progress, outcome.stats); rendered.failed())
        return fail (job.inputName, rendered.getErrorMessage(), false);

    ++outcome.passes;
    outcome.outputMeter = stream.takeOutputMeter();
    outcome.timeline = stream.takeTimeline();
    return true;
}

bool FileRenderer::Render::deliver()
{
    encoding = settings.format.encodingFor (*input, job.input, job.audioStream);

    if (! settings.format.sampleRate && ! juce::exactlyEqual (samples.sampleRate, input->getSampleRate()))
        outcome.resampledFor = AudioFileWriter::codecNameOf (encoding.container, encoding.audioCodec);

    const auto& rule = settings.delivery;
    const auto anyRule = rule.targetLufs || rule.ceilingDb || rule.windows.any();

    if (anyRule && AudioFileWriter::isLossy (encoding.container) && settings.measureLoudness && ! predictCodecEffect())
        return false;

    // The aims corrected after a miss stay in the rule's terms; the codec's effect is taken off each.
    const auto render = [this] (std::optional<double> aimLufs, std::optional<double> aimCeilingDb, DeliverySearch::Figures& written)
    {
        const auto lufs = aimLufs ? std::optional<double> (*aimLufs - aimOff.loudnessDb) : std::nullopt;
        const auto ceiling = aimCeilingDb ? std::optional<double> (*aimCeilingDb - aimOff.truePeakDb) : std::nullopt;
        return renderOnce (lufs, ceiling, written) ? juce::Result::ok() : juce::Result::fail (outcome.cause);
    };
    const auto delivery = DeliverySearch::deliver (rule.targetLufs, rule.ceilingDb, render,
                                                   ! anyRule ? 1 : settings.usesDeliveryEngine() ? maxDeliveryRenders : maxRenders, rule.windows);

    if (delivery.kind == DeliverySearch::Delivery::Kind::failed)
        return false;

    if (delivery.kind == DeliverySearch::Delivery::Kind::outOfReach)
    {
        output.reset();
        return fail (job.inputName, describeMiss (delivery.figures, delivery.renders));
    }

    return true;
}

// A lossy encoder moves the loudness by a few tenths of a LU and the true peak by several tenths
// of a dB. Estimated on excerpts at the planned setting, before the whole file is encoded, every
// render aims off by it (the peak further under by what excerpts miss of a whole file's overshoots,
// and by the margin a corrected render keeps), and the first encode usually meets the rule.
bool FileRenderer::Render::predictCodecEffect()
{
    const auto& rule = settings.delivery;

    // The excerpts need a setting near the delivered one, not the gain to the hundredth: that is
    // refined once, for the rule aimed off by the estimate. The delivery limiter's ceiling is aimed
    // off by the margins at least, so the excerpts go through it as far as the file will: a codec
    // overshoots more where the limiter has shaped the peaks than where it rests.
    const auto leastPeakAimOff = CodecEffectEstimator::peakShortfallDb + DeliverySearch::reaimMarginDb;
    const auto located = locateInput();
    auto lowered = rule;

    if (rule.ceilingDb && settings.usesDeliveryEngine())
        lowered.ceilingDb = *rule.ceilingDb - leastPeakAimOff;

    auto rough = planner->plan (lowered, true);

    // A target met only at the edge of reach may be out of it under the lowered ceiling: then the
    // rule's own, and the aim off falls back to it too (below).
    if (! rough.ok && lowered.ceilingDb != rule.ceilingDb)
    {
        lowered.ceilingDb = rule.ceilingDb;
        rough = planner->plan (lowered, true);
    }

    if (! adopt (rough, lowered.targetLufs, lowered.ceilingDb))
        return false;

    // Without an estimate (a temporary folder that cannot be written), the renders after a miss correct it.
    const auto estimateAt = [this, &located] (const DeliverySearch::Plan& setting, CodecEffectEstimator::Effect& effect)
    {
        const auto used = renderer.limiter.withThreshold (setting.threshold);
        const auto limiter = setting.limiterCeilingDb ? std::optional<DeliveryLimiter::Parameters> ({ *setting.limiterCeilingDb, deliveryLimiter()->detection })
                                                      : std::nullopt;
        const CodecEffectEstimator::Job excerpts { used, settings.blockSize, setting.outputGainDb, samples, encoding, limiter };
        const auto estimated = CodecEffectEstimator::estimate (*input, excerpts, cancel, effect, nullptr, &located);

        if (estimated.failed())
            effect = {};

        return estimated.getErrorMessage() != "interrupted";
    };

    // Aimed off, a rule met only at the edge of reach may fall outside it: then the rule's own aim.
    const auto aimBy = [this, &rule, leastPeakAimOff] (const CodecEffectEstimator::Effect& effect)
    {
        aimOff.loudnessDb = rule.targetLufs ? effect.loudnessDb : 0.0;
        aimOff.truePeakDb = rule.ceilingDb ? juce::jmax (0.0, effect.truePeakDb) + leastPeakAimOff : 0.0;
        auto aimed = rule;
        aimed.targetLufs = rule.targetLufs ? std::optional<double> (*rule.targetLufs - aimOff.loudnessDb) : std::nullopt;
        aimed.ceilingDb = rule.ceilingDb ? std::optional<double> (*rule.ceilingDb - aimOff.truePeakDb) : std::nullopt;
        const auto aimedPlan = planner->plan (aimed);

        if (! aimedPlan.ok)
            aimOff = {};

        return aimedPlan;
    };

    if (renderer.assumedCodecEffect)
    {
        aimBy (*renderer.assumedCodecEffect);
        return true;
    }

    CodecEffectEstimator::Effect effect;

    if (! estimateAt (planned, effect))
        return fail (job.outputName, "interrupted; nothing written");

    const auto aimedPlan = aimBy (effect);

    // A codec overshoots further the deeper the limiter works (Opus on the acoustic piece 0.3 to
    // 0.4 dB more with the ceiling 0.6 to 0.8 dB lower): where the aim took the ceiling that far
    // under the excerpts', they go through again at the aimed setting, and what they show there is
    // aimed by, as long as it is in reach.
    if (aimedPlan.ok && aimedPlan.limiterCeilingDb && planned.limiterCeilingDb
        && *planned.limiterCeilingDb - *aimedPlan.limiterCeilingDb > CodecEffectEstimator::reestimateBelowDb)
    {
        CodecEffectEstimator::Effect deeper;

        if (! estimateAt (aimedPlan, deeper))
            return fail (job.outputName, "interrupted; nothing written");

        if (deeper.truePeakDb > effect.truePeakDb && ! aimBy (deeper).ok)
            aimBy (effect);
    }

    return true;
}

// The delivery engine's pass over the input as it is, made as the estimate's pass that finds where
// the input is loudest and peaks highest: one pass over the input in place of two. Where it fails,
// nothing is known, and the planner's own pass meets the failure and says so. A gain given (an
// album's) plans without that pass, and the estimate locates at the planned setting.
std::vector<CodecEffectEstimator::Second> FileRenderer::Render::locateInput()
{
    std::vector<CodecEffectEstimator::Second> seconds;

    if (renderer.assumedCodecEffect || ! settings.usesDeliveryEngine() || settings.delivery.fixedGainDb || planner->knowsInput())
        return seconds;

    LoudnessMeter::Figures figures;
    const CodecEffectEstimator::Job asItIs { renderer.limiter, settings.blockSize, 0.0f, planner->inputPassFormat(), encoding, std::nullopt, true };
    const auto located = CodecEffectEstimator::locate (*input, asItIs, cancel, seconds, &figures);
    ++outcome.passes;

    if (located.failed() || std::isnan (figures.integratedLufs))
        return {};

    planner->knowInput (DeliveryPlanner::figuresOf (figures, settings.acxLevels));

    // Not resampled, it measured the input's own samples as read: the written render need not again.
    if (juce::exactlyEqual (samples.sampleRate, input->getSampleRate()))
        inputAsRead = figures;

    return seconds;
}

// One render of the file, planned for what it aims at, and measured as written: the integers as
// quantised, a lossy file decoded again. The planning before the first one happens before the
// output is created, so that a target out of reach leaves nothing behind.
bool FileRenderer::Render::renderOnce (std::optional<double> aimLufs, std::optional<double> aimCeilingDb,
                                               DeliverySearch::Figures& written)
{
    output.reset();

    if (! plan (aimLufs, aimCeilingDb) || ! writeOutput())
        return false;

    // What a listener gets from a lossy file is what its decoder makes of it.
    if (AudioFileWriter::isLossy (encoding.container) && settings.measureLoudness && ! measureDecodedOutput())
        return false;

    written = DeliveryPlanner::figuresOf (outcome.stats.outputLoudness, settings.acxLevels);
    lastWritten = written;
    return true;
}

bool FileRenderer::Render::writeOutput()
{
    const auto mp4Family = encoding.container == AudioFileWriter::Container::m4a || encoding.container == AudioFileWriter::Container::mp4
                        || encoding.container == AudioFileWriter::Container::mov;
    output = job.toStandardOutput ? AtomicOutputFile::ontoStream (STDOUT_FILENO, mp4Family ? AtomicOutputFile::StreamLayout::mp4IndexFirst
                                                                                           : AtomicOutputFile::StreamLayout::asWritten,
                                                                  renderer.outputCalls)
                                  : std::make_unique<AtomicOutputFile> (job.output, settings.overwrite, renderer.outputCalls);

    if (const auto opened = output->open(); opened.failed())
        return fail (job.outputName, opened.getErrorMessage());

    output->stopCopyWhen (cancel);

    juce::String writerError;
    auto writer = AudioFileWriter::create (output->createStream(), encoding, writerError);

    // A header that could not be written is the system's cause, as any later write's.
    if (writer == nullptr)
        return fail (job.outputName, output->hasWriteFailed() ? "cannot be written: " + output->getWriteError() : writerError);

    for (const auto& warning : writer->getWarnings())
        warnings.addIfNotAlreadyThere (warning);

    // A lossy file is measured decoded, and the input only once, or never where its figures are
    // known (handed in by a check, or read by the pass over it as it is); a timeline takes both
    // every time.
    const auto lossy = AudioFileWriter::isLossy (encoding.container);
    const auto inputKnown = settings.recordTimeline ? std::nullopt : job.inputFigures ? job.inputFigures : inputAsRead;
    const auto measurement = ! settings.measureLoudness         ? StreamRenderer::Measurement::none
                           : inputKnown                         ? (lossy ? StreamRenderer::Measurement::none
                                                                         : StreamRenderer::Measurement::outputFull)
                           : ! lossy || settings.recordTimeline ? StreamRenderer::Measurement::full
                           : outcome.renders == 0               ? StreamRenderer::Measurement::inputFull
                                                                : StreamRenderer::Measurement::none;
    const auto inputLoudness = outcome.stats.inputLoudness;
    const auto used = renderer.limiter.withThreshold (planned.threshold);
    StreamRenderer stream (used, settings.blockSize, planned.outputGainDb, measurement);
    limit (stream);
    stream.measureOnWorkerThread (renderer.measureOnWorkerThread);
    stream.recordTimeline (settings.recordTimeline);
    const auto rendered = stream.render (*input, writer.get(), samples, cancel, progress, outcome.stats);
    ++outcome.passes;

    if (inputKnown)
        outcome.stats.inputLoudness = *inputKnown;
    else if (outcome.renders > 0 && lossy)
        outcome.stats.inputLoudness = inputLoudness;

    ++outcome.renders;

    // Finishing the writer completes the file's header.
    const auto finished = writer->finish();
    const auto finishError = writer->getError();
    gapless = writer->getGapless();
    writer.reset();

    if (rendered.wasOk() && ! finished)
        return fail (job.outputName, "cannot be written: " + (output->hasWriteFailed() || finishError.isEmpty() ? output->getWriteError() : finishError));

    if (rendered.failed())
    {
        const auto& cause = rendered.getErrorMessage();

        if (cause == "interrupted")
            return fail (job.outputName, "interrupted; nothing written");

        if (cause.startsWith ("cannot be written"))
            return fail (job.outputName, "cannot be written: " + output->getWriteError());

        return fail (job.inputName, cause);
    }

    outcome.outputMeter = stream.takeOutputMeter();
    outcome.timeline = stream.takeTimeline();
    return true;
}

bool FileRenderer::Render::measureDecodedOutput()
{
    // A write that failed on the way (a full disk) is the cause, not the file it left.
    if (output->hasWriteFailed())
        return fail (job.outputName, "cannot be written: " + output->getWriteError());

    encodedPeak = outcome.stats.outputPeak;
    std::shared_ptr<const LoudnessMeter> decodedMeter;
    const auto decoded = CodecEffectEstimator::measureDecoded (output->getTemporaryPath(), cancel, outcome.stats, decodedMeter,
                                                                 AudioFileWriter::isVideo (encoding.container) && encoding.sourceStream >= 0
                                                                     ? std::optional<int> (encoding.sourceStream) : std::nullopt);

    if (decoded.failed())
        return fail (job.outputName, decoded.getErrorMessage() == "interrupted" ? juce::String ("interrupted; nothing written")
                                                                                : "cannot be decoded again: " + decoded.getErrorMessage());

    outcome.outputMeter = decodedMeter;
    outcome.measuredDecoded = true;

    // The picture and the log show what a recipient's meter reads of the file: the decoded one.
    if (outcome.timeline != nullptr && decodedMeter != nullptr)
    {
        auto decodedTimeline = std::make_shared<LoudnessTimeline> (*outcome.timeline);
        StreamRenderer::takeOutputSeries (*decodedTimeline, *decodedMeter);
        outcome.timeline = std::move (decodedTimeline);
    }

    return true;
}

// The rule as the user asked for it, and what the file read, to two decimals: a miss by 0.04 must
// not read as the figure asked for. A render aimed again that cannot even be planned says at what,
// and why (`aimedOutOfReach`: the planner's message for the aimed rule).
juce::String FileRenderer::Render::describeMiss (const DeliverySearch::Figures& figures, int renders, std::optional<double> aimLufs,
                                                 std::optional<double> aimCeilingDb, const juce::String& aimedOutOfReach) const
{
    const auto& rule = settings.delivery;
    juce::StringArray asked, read, aimed;

    if (rule.targetLufs)
    {
        asked.add (inRuleTerms (ThresholdSearch::formatLoudness (*rule.targetLufs)));
        read.add (inRuleTerms (ThresholdSearch::formatLoudness (figures.integratedLufs, 2)));
        aimed.add (inRuleTerms (ThresholdSearch::formatLoudness (aimLufs.value_or (0.0), 2)));
    }

    if (rule.ceilingDb)
    {
        asked.add ("at most " + inRuleTerms (DeliverySearch::formatCeiling (*rule.ceilingDb)));
        read.add (inRuleTerms (DeliverySearch::formatCeiling (figures.truePeakDb, 2)));
        aimed.add (inRuleTerms (DeliverySearch::formatCeiling (aimCeilingDb.value_or (0.0), 2)));
    }

    if (rule.windows.any())
    {
        asked.add (DeliverySearch::describeWindows (rule.windows));
        read.add (DeliverySearch::describeWindows ({ rule.windows.maxShortTermLufs ? std::optional<double> (figures.maxShortTermLufs) : std::nullopt,
                                                     rule.windows.maxMomentaryLufs ? std::optional<double> (figures.maxMomentaryLufs) : std::nullopt }));
    }

    auto miss = asked.joinIntoString (", ") + " is out of reach as written: "
              + (renders > 1 ? "the last of " + juce::String (renders) + " renders read " : juce::String ("the render read "))
              + read.joinIntoString (", ") + (AudioFileWriter::isLossy (encoding.container) ? " decoded" : "");

    // The planner's message opens with the aimed rule, given here already.
    if (aimedOutOfReach.isNotEmpty())
        miss << "; aimed again at " << aimed.joinIntoString (", ") << ": "
             << inRuleTerms (aimedOutOfReach.fromFirstOccurrenceOf (": ", false, false));

    // A codec's loudness and peaks can move in steps with the gain, past what any gain can land on.
    if (AudioFileWriter::isLossy (encoding.container))
        miss << "; nothing written; another --bitrate may reach it";
    else
        miss << "; nothing written";

    return miss;
}

// The searches speak of loudness and true peak; an ACX delivery holds RMS and sample peak in their place.
juce::String FileRenderer::Render::inRuleTerms (const juce::String& text) const
{
    return settings.acxLevels ? text.replace (" LUFS", " dB RMS").replace (" dBTP", " dBFS peak") : text;
}

// Why the output has no integrated loudness: too short for a gating block, a rate the meter does
// not take, or really that quiet.
juce::String FileRenderer::Render::whyNoReplayGain() const
{
    const auto& stats = outcome.stats;

    if (stats.loudnessUnmeasurable || std::isnan (stats.outputLoudness.integratedLufs))
        return "its loudness is not measured at " + juce::String (stats.outputSampleRate) + " Hz";

    if (stats.outputSampleRate > 0.0 && (double) stats.outputLength < 0.4 * stats.outputSampleRate)
        return "the output is too short to measure (under 400 ms, no gating block)";

    return "the output is too quiet to measure";
}

bool FileRenderer::Render::writeTags()
{
    // Gapless data and the channel mask describe the audio, not the input: written with or without the input's tags.
    if (! settings.keepTags)
        tags = {};

    if (encoding.container == AudioFileWriter::Container::m4a)
        tags.itunesGapless = FileTags::itunesGaplessText (gapless.priming, gapless.padding, gapless.length);

    tags.channelMask = AudioFileWriter::flacChannelMask (encoding);

    if (! settings.keepTags)
        return tags.isEmpty() || writeTagsInto();

    if (settings.replayGain)
    {
        const auto& loudness = outcome.stats.outputLoudness;

        if (std::isfinite (loudness.integratedLufs) && std::isfinite (loudness.truePeakDb))
            tags.addReplayGain (loudness.integratedLufs, loudness.truePeakDb, encoding.container);
        else
            warnings.add ("no ReplayGain tags: " + whyNoReplayGain());

        if (albumGain && std::isfinite (albumGain->integratedLufs) && std::isfinite (albumGain->truePeakDb))
            tags.addAlbumReplayGain (albumGain->integratedLufs, albumGain->truePeakDb, encoding.container);
    }

    if (! tags.isEmpty() && ! writeTagsInto())
        return false;

    if (! tags.notCarried.isEmpty())
        warnings.add ("not carried from " + job.inputName + ": " + tags.notCarried.joinIntoString (", "));

    return true;
}

bool FileRenderer::Render::writeTagsInto()
{
    // The writer's last bytes reach the file before TagLib opens it by its name.
    output->createStream()->flush();

    if (const auto written = tags.writeInto (output->getTemporaryPath().c_str(), encoding.container); written.failed())
        return fail (job.outputName, "cannot be written: " + written.getErrorMessage(), false);

    return true;
}

bool FileRenderer::Render::commit()
{
    // Interrupted while the tags went in: nothing appears.
    if (cancel.load())
        return fail (job.outputName, "interrupted; nothing written", false);

    if (const auto committed = output->commit(); committed.failed())
        return fail (job.outputName, committed.getErrorMessage(), false);

    outcome.warnings.addArray (warnings);
    const auto peak = juce::jmax (encodedPeak, outcome.stats.outputPeak);
    const auto floor = outcome.stats.outputLoudness.noiseFloorDb;

    // The limiter raises the room's noise with the voice; it cannot take it down.
    if (settings.acxLevels && floor > AcxMeter::highestNoiseFloorDb)
        outcome.warnings.add ("its noise floor reads " + juce::String (floor, 1) + " dB, over ACX's "
                              + juce::String (AcxMeter::highestNoiseFloorDb, 0) + " dB: reduce the noise before limiting");

    // Decoders of lossy formats can overshoot full scale where the source reaches it.
    if (AudioFileWriter::isLossy (encoding.container) && peak >= 1.0f)
        outcome.warnings.add ("the audio peaks at " + juce::String (20.0 * std::log10 ((double) peak), 1)
                              + " dBFS; " + AudioFileWriter::codecNameOf (encoding.container, encoding.audioCodec) + " decoders can clip it");

    return true;
}
