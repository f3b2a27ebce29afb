/*
 * Turns the parsed command-line options into the plain structs that the renderer, the limiter, the
 * checker and the library run take. The methods keep no state: they copy fields across and add the
 * few decisions that depend on more than one option. renderSettings draws on deliveryRule and
 * outputFormat, and librarySettings builds on renderSettings and checkRule for each deliverable,
 * so a change to one of those rules reaches single renders and library runs alike.
 */
#include "render/cli/SettingsFromOptions.h"

RenderSettings SettingsFromOptions::renderSettings (const RenderOptions& options, const std::string& outputPath)
{
    RenderSettings settings;
    settings.delivery = deliveryRule (options);
    // Whatever is not the plug-in choice goes to the delivery engine.
    settings.engine = options.limiterEngine() == RenderOptions::Limiter::plugin ? RenderSettings::Engine::plugin : RenderSettings::Engine::delivery;
    settings.acxLevels = options.deliveryName == RenderOptions::acxDelivery;
    settings.format = outputFormat (options, outputPath);
    settings.blockSize = options.blockSize;
    settings.analyze = options.analyze;
    settings.measureLoudness = options.measureLoudness;
    settings.keepTags = options.keepTags;
    settings.replayGain = options.replayGain;
    settings.overwrite = options.force;
    // A loudness log or a plot, to one file or to a folder, is enough to ask for the timeline.
    settings.recordTimeline = options.loudnessLog || options.loudnessLogDir || options.plotFile || options.plotDir;
    return settings;
}

RenderSettings SettingsFromOptions::renderSettings (const RenderOptions& options)
{
    // --out-dir names every output with the extension of --format, so that an empty name gives the same.
    return renderSettings (options, options.output.value_or (std::string()));
}

LimiterSettings SettingsFromOptions::limiterSettings (const RenderOptions& options)
{
    LimiterSettings limiter;
    limiter.threshold = options.threshold;
    limiter.release = options.release;
    limiter.makeup = options.makeup;
    limiter.mix = options.mix;
    limiter.link = options.link;
    return limiter;
}

DeliverySearch::Rule SettingsFromOptions::deliveryRule (const RenderOptions& options)
{
    DeliverySearch::Rule rule;
    rule.targetLufs = options.targetLufs;
    rule.ceilingDb = options.maxTruePeakDb;

    // ACX's RMS window and sample-peak limit take the places of a loudness target and a true-peak
    // ceiling: aimed at the middle of the window, under the limit.
    if (options.deliveryName == RenderOptions::acxDelivery)
    {
        // Under ACX these two replace the target and ceiling copied above, so both are set even
        // when the user gave neither.
        rule.targetLufs = (AcxMeter::lowestRmsDb + AcxMeter::highestRmsDb) / 2.0;
        rule.ceilingDb = AcxMeter::highestPeakDb;
    }

    // Set outside the ACX branch, so the window limits hold beside its figures too, and before the
    // test below, which counts them as a reason to search.
    rule.windows = { options.maxShortTermLufs, options.maxMomentaryLufs };

    // A gain the user gave stays; with a target, a ceiling or a window and none given, the search chooses it.
    if (options.outputGainGiven || ! (rule.targetLufs || rule.ceilingDb || rule.windows.any()))
        rule.fixedGainDb = options.outputGainDb;

    return rule;
}

// Unlike deliveryRule, this passes target and ceiling on as given and marks ACX by a flag alone:
// the midpoint a render aims at does not enter the check's target.
FileChecker::Rule SettingsFromOptions::checkRule (const RenderOptions& options)
{
    FileChecker::Rule rule;
    rule.targetLufs = options.targetLufs;
    rule.toleranceLu = options.toleranceLu;
    rule.maxTruePeakDb = options.maxTruePeakDb;
    rule.maxShortTermLufs = options.maxShortTermLufs;
    rule.maxMomentaryLufs = options.maxMomentaryLufs;
    rule.acx = options.deliveryName == RenderOptions::acxDelivery;
    rule.album = options.album;
    return rule;
}

OutputFormat SettingsFromOptions::outputFormat (const RenderOptions& options, const std::string& outputPath)
{
    using Bits = RenderOptions::Bits;

    OutputFormat format;
    format.container = RenderOptions::containerOf (options.formatFor (outputPath));
    // A depth other than the three named falls through to the input's own.
    format.bits = options.bits == Bits::int16   ? OutputFormat::Bits::int16
                : options.bits == Bits::int24   ? OutputFormat::Bits::int24
                : options.bits == Bits::float32 ? OutputFormat::Bits::float32
                                                : OutputFormat::Bits::likeInput;
    format.dither = options.dither;
    // A given rate wins, since the ACX rate below only fills an empty one: 48000 stays 48000, and
    // no rate becomes 44100.
    format.sampleRate = options.sampleRate;

    // ACX takes 44.1 kHz.
    if (options.deliveryName == RenderOptions::acxDelivery && ! options.sampleRate)
        format.sampleRate = acxSampleRate;
    format.bitrateKbps = options.bitrateKbps;
    format.mp3VbrQuality = options.mp3VbrQuality;
    format.audioCodec = options.audioCodec;
    return format;
}

LibraryRun::Settings SettingsFromOptions::librarySettings (const RenderOptions& options, const LimiterSettings& limiter, int threads)
{
    LibraryRun::Settings library;
    library.limiter = limiter;
    library.onlyFailing = options.onlyFailing;
    library.lowerOnly = options.lowerOnly;
    library.threads = threads;

    const auto deliverableOf = [] (const RenderOptions& asked, const std::string& folder)
    {
        LibraryRun::Deliverable deliverable;
        deliverable.render = renderSettings (asked);
        deliverable.render.overwrite = true;
        // The library run's threads are spent across inputs, so each single render keeps to one.
        deliverable.render.threads = 1;
        deliverable.check = checkRule (asked);
        deliverable.folder = folder;
        deliverable.extension = RenderOptions::extensionOf (asked.format);

        // Outputs named in the manifest take their format from their names, as OUTPUT does.
        if (asked.format == RenderOptions::Format::fromOutputName)
        {
            // The options are captured by value because the function is stored in the deliverable
            // and outlives both this call and the copy made in the loop below.
            deliverable.formatFor = [asked] (const std::string& output) { return outputFormat (asked, output); };

            // What passes is copied as it is, so with no --format every output keeps its input's format.
            if (asked.onlyFailing)
                deliverable.extensionFor = &RenderOptions::keptExtensionOf;
        }

        return deliverable;
    };

    if (options.deliverables.empty())
    {
        library.deliverables.push_back (deliverableOf (options, options.outputDir.value_or (std::string())));
        return library;
    }

    for (const auto& given : options.deliverables)
    {
        // A full copy, so that what a deliverable does not name itself, such as bit depth, window
        // limits or a given gain, carries over from the command line.
        auto asked = options;
        asked.deliveryName = given.deliveryName;
        asked.format = given.format;
        // Cleared first, so that a target or ceiling from the command line does not reach a
        // delivery whose name matches no entry below.
        asked.targetLufs.reset();
        asked.maxTruePeakDb.reset();

        for (const auto& delivery : RenderOptions::deliveries)
        {
            if (given.deliveryName == delivery.name)
            {
                asked.targetLufs = delivery.targetLufs;
                asked.maxTruePeakDb = delivery.maxTruePeakDb;
            }
        }

        auto deliverable = deliverableOf (asked, given.folder);
        deliverable.name = given.deliveryName + juce::String (RenderOptions::extensionOf (given.format));
        library.deliverables.push_back (std::move (deliverable));
    }

    return library;
}
