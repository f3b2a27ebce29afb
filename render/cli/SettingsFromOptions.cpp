#include "render/cli/SettingsFromOptions.h"

RenderSettings SettingsFromOptions::renderSettings (const RenderOptions& options, const std::string& outputPath)
{
    RenderSettings settings;
    settings.delivery = deliveryRule (options);
    settings.engine = options.limiterEngine() == RenderOptions::Limiter::plugin ? RenderSettings::Engine::plugin : RenderSettings::Engine::delivery;
    settings.acxLevels = options.deliveryName == RenderOptions::acxDelivery;
    settings.format = outputFormat (options, outputPath);
    settings.blockSize = options.blockSize;
    settings.analyze = options.analyze;
    settings.measureLoudness = options.measureLoudness;
    settings.keepTags = options.keepTags;
    settings.replayGain = options.replayGain;
    settings.overwrite = options.force;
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
        rule.targetLufs = (AcxMeter::lowestRmsDb + AcxMeter::highestRmsDb) / 2.0;
        rule.ceilingDb = AcxMeter::highestPeakDb;
    }

    rule.windows = { options.maxShortTermLufs, options.maxMomentaryLufs };

    // A gain the user gave stays; with a target, a ceiling or a window and none given, the search chooses it.
    if (options.outputGainGiven || ! (rule.targetLufs || rule.ceilingDb || rule.windows.any()))
        rule.fixedGainDb = options.outputGainDb;

    return rule;
}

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
    format.bits = options.bits == Bits::int16   ? OutputFormat::Bits::int16
                : options.bits == Bits::int24   ? OutputFormat::Bits::int24
                : options.bits == Bits::float32 ? OutputFormat::Bits::float32
                                                : OutputFormat::Bits::likeInput;
    format.dither = options.dither;
    format.sampleRate = options.sampleRate;

    // ACX takes 44.1 kHz.
    if (options.deliveryName == RenderOptions::acxDelivery && ! options.sampleRate)
        format.sampleRate = acxSampleRate;
    format.bitrateKbps = options.bitrateKbps;
    format.mp3VbrQuality = options.mp3VbrQuality;
    format.audioCodec = options.audioCodec;
    return format;
}
