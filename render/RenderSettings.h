#pragma once

#include "render/OutputFormat.h"
#include "render/delivery/DeliverySearch.h"

/** How every file of a run is rendered, beside the limiter's own settings (LimiterSettings): what
    the output must meet, how it is written, what is measured and what is carried into it. */
struct RenderSettings
{
    /** What meets a rule: a gain, then DeliveryLimiter at the ceiling; or the plug-in's limiter,
        its threshold searched. Renders without a rule always go through the plug-in. */
    enum class Engine { delivery, plugin };

    DeliverySearch::Rule delivery; // a target, a ceiling, or the output gain as given
    Engine engine = Engine::delivery;
    bool acxLevels = false;        // the delivery's target is ACX's RMS in dB and its ceiling a sample peak (AcxMeter)
    OutputFormat format;
    int blockSize = 512;           // the processor's block, as a host's
    bool analyze = false;          // render and measure only: no output, nothing written
    bool measureLoudness = true;   // else peaks only
    bool keepTags = true;          // the input's tags and pictures go into the output
    bool replayGain = false;       // ReplayGain tags of the output's measured loudness
    bool overwrite = false;        // an existing regular file may be replaced
    bool recordTimeline = false;   // the written render keeps its LoudnessTimeline, for a picture or a log
    int threads = 1;               // threads one file may keep busy: 2 or more measure each pass beside it

    /** True when the delivery engine renders: it is chosen, and there is a rule (or an album's
        setting of it) to meet. */
    bool usesDeliveryEngine() const noexcept
    {
        return engine == Engine::delivery
            && (delivery.targetLufs || delivery.ceilingDb || delivery.windows.any() || delivery.fixedCeilingDb);
    }

    /** The format a render is measured in: the output's, or, only analysing, a WAV file's of its
        samples; a lossy one stays itself, since it is measured encoded and decoded again. */
    OutputFormat formatRendered() const
    {
        auto rendered = format;

        if (analyze && ! AudioFileWriter::isLossy (format.container))
            rendered.container = AudioFileWriter::Container::wav;

        return rendered;
    }
};
