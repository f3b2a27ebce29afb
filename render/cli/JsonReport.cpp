/*
 * Turns the outcomes of renders and checks into JSON lines for scripts. Each public method builds
 * a tree of reference-counted JUCE objects from the outcome it is given, together with the options
 * and settings held by reference, and the line methods then write that tree as text. A rendered
 * file goes through describe(), a checked one through describeCheck(), and a set is written under
 * an "album" key that tells its line from a file's. Values that are not finite become null on the
 * way, and a null usually keeps its key so that the objects hold their shape. The methods change
 * nothing they share, and lines may be built in any order.
 */
#include "render/cli/JsonReport.h"

#include "render/files/ChannelLayout.h"
#include "render/files/PathBytes.h"

#include <cmath>

namespace
{
// JSON has no infinity and no NaN, so a value that is not finite becomes an empty var, which JUCE
// writes as null. A loudness of -16.1 passes unchanged, while silence's -inf keeps its key with
// null as the value.
juce::var number (double value)
{
    return std::isfinite (value) ? juce::var (value) : juce::var();
}

// The sample peak arrives as a linear factor and is turned into decibels here, while the other
// figures are in their units already. A linear peak of 0 has no finite level in decibels, hence
// number() around it as well.
juce::var figuresOf (const LoudnessMeter::Figures& figures, float samplePeak)
{
    auto object = juce::DynamicObject::Ptr (new juce::DynamicObject());
    object->setProperty ("integrated_lufs", number (figures.integratedLufs));
    object->setProperty ("loudness_range_lu", number (figures.loudnessRangeLu));
    object->setProperty ("true_peak_dbtp", number (figures.truePeakDb));
    object->setProperty ("sample_peak_dbfs", number (LoudnessMeter::decibelsOf (samplePeak)));
    // The var made from the pointer takes its own reference before the local Ptr lets go, so the
    // object outlives this function. The other builders here return and nest their objects the
    // same way.
    return object.get();
}

// Adds to an object that figuresOf() made. The var is const, but it only refers to the object, so
// the keys appear wherever that object is already held. It must hold a DynamicObject, since the
// pointer is used without a test.
void addAcxLevels (const juce::var& figures, const LoudnessMeter::Figures& measured)
{
    figures.getDynamicObject()->setProperty ("rms_db", number (measured.rmsDb));
    figures.getDynamicObject()->setProperty ("noise_floor_db", number (measured.noiseFloorDb));
}

// Shares of the time from 0 to 1; the longest stretch null when there was none.
juce::var limitingOf (const LimitingAccount::Figures& limiting)
{
    auto object = juce::DynamicObject::Ptr (new juce::DynamicObject());
    object->setProperty ("limited", limiting.limited());
    // The argument is an index into the account's thresholds, not a level in decibels. Index and
    // key have to be kept in step: a change to the order of the thresholds would put figures under
    // the wrong names without an error.
    object->setProperty ("share_above_0_1_db", limiting.shareAbove (0));
    object->setProperty ("share_above_1_db", limiting.shareAbove (1));
    object->setProperty ("share_above_3_db", limiting.shareAbove (2));

    if (limiting.longestStretchSeconds > 0.0)
    {
        auto stretch = juce::DynamicObject::Ptr (new juce::DynamicObject());
        stretch->setProperty ("start_seconds", limiting.longestStretchStart);
        stretch->setProperty ("seconds", limiting.longestStretchSeconds);
        object->setProperty ("longest_above_1_db", stretch.get());
    }
    else
    {
        object->setProperty ("longest_above_1_db", juce::var());
    }

    return object.get();
}

// Each rule held and how it stands, and the reasons of those that fail.
void describeFindings (const std::vector<CheckFinding>& findings, juce::Array<juce::var>& checks, juce::Array<juce::var>& reasons)
{
    for (const auto& finding : findings)
    {
        auto check = juce::DynamicObject::Ptr (new juce::DynamicObject());
        check->setProperty ("rule", CheckFinding::nameOf (finding.rule));
        check->setProperty ("value", number (finding.value));
        check->setProperty ("pass", finding.passed);
        check->setProperty ("reason", finding.reason);
        checks.add (check.get());

        if (! finding.passed)
            reasons.add (finding.reason);
    }
}
} // namespace

// Both arguments are kept as references, not copies, so they must outlive the report. One report
// serves several render threads at once in renderFiles(), which works because the methods are
// const and build everything in locals; a cache added here would need a lock.
JsonReport::JsonReport (const RenderOptions& optionsIn, const LimiterSettings& settingsIn)
    : options (optionsIn), settings (settingsIn)
{
}

juce::var JsonReport::describe (const FileRenderer::Job& job, const FileRenderer::Outcome& outcome) const
{
    auto object = juce::DynamicObject::Ptr (new juce::DynamicObject());
    object->setProperty ("input", job.inputName);
    object->setProperty ("output", job.outputName.isEmpty() ? juce::var() : juce::var (job.outputName));
    object->setProperty ("status", outcome.ok ? "ok" : "failed");

    if (! outcome.ok)
        object->setProperty ("error", outcome.subject + ": " + outcome.cause);

    // The values the processor rendered with: the state, the options, the found threshold, each
    // as its parameter holds it.
    auto used = settings;

    // The found threshold goes into the copy before applyTo(), so it is read back from the
    // processor like any other setting. Without this the line would show the threshold of the
    // options rather than the one the search ended on.
    if (outcome.foundThreshold)
        used.threshold = outcome.foundThreshold;

    // A processor is made for each call just to read values back, so what is reported has been
    // through the parameters' own handling. The lambda below follows the pointer for an id without
    // a test, so each id must be one the processor declares.
    CorvaneAudioProcessor processor;
    used.applyTo (processor);
    const auto parameter = [&] (const char* id) { return (double) processor.apvts.getRawParameterValue (id)->load(); };

    auto usedSettings = juce::DynamicObject::Ptr (new juce::DynamicObject());
    // A failed render that was to search the threshold or choose the gain used neither: null. The
    // delivery engine uses none of the plug-in's settings: null too, and its limiter's ceiling given.
    const auto deliveryEngine = options.hasRule() && options.limiterEngine() == RenderOptions::Limiter::delivery;
    const auto plugin = [deliveryEngine] (juce::var value) { return deliveryEngine ? juce::var() : value; };
    // True when a loudness target was set but no threshold came out of it. It matters only for a
    // failed render: a successful one without a found threshold still reports the value from the
    // settings.
    const auto searched = options.targetLufs.has_value() && ! outcome.foundThreshold;
    // True when the gain was left to the renderer, by a target or a peak limit without a gain
    // given, and none was chosen. A render that fails with a target of -16 LUFS and no gain given
    // therefore shows null, not the options' own gain, which was not what it was to use.
    const auto gainUnchosen = ! options.outputGainGiven && (options.targetLufs || options.maxTruePeakDb) && ! outcome.chosenOutputGain;
    object->setProperty ("limiter", deliveryEngine ? "delivery" : "plugin");
    usedSettings->setProperty ("threshold_db", ! outcome.ok && searched ? juce::var() : plugin (parameter ("threshold")));
    // The gain the file got, beside the settings that imply it: loudness out less in.
    usedSettings->setProperty ("gain_db", outcome.ok ? number (LoudnessMeter::gainDb (outcome.stats.inputLoudness, outcome.stats.outputLoudness))
                                                     : juce::var());
    usedSettings->setProperty ("release_ms", plugin (parameter ("release")));
    usedSettings->setProperty ("makeup_db", plugin (parameter ("makeup")));
    usedSettings->setProperty ("mix_percent", plugin (parameter ("mix")));
    usedSettings->setProperty ("link", plugin (parameter ("link") >= 0.5));
    usedSettings->setProperty ("limiter_ceiling_db", outcome.limiterCeilingDb ? juce::var (*outcome.limiterCeilingDb) : juce::var());
    usedSettings->setProperty ("block", options.blockSize);
    // Three cases in order: null for a failure before a gain was chosen, then the chosen gain,
    // then the one in the options. The chosen gain has to come before the options', or a render
    // that chose its own would be reported with the wrong figure.
    usedSettings->setProperty ("output_gain_db", ! outcome.ok && gainUnchosen ? juce::var()
                                               : juce::var (outcome.chosenOutputGain ? *outcome.chosenOutputGain : options.outputGainDb));
    usedSettings->setProperty ("target_lufs", options.targetLufs ? juce::var (*options.targetLufs) : juce::var());
    usedSettings->setProperty ("max_true_peak_dbtp", options.maxTruePeakDb ? juce::var (*options.maxTruePeakDb) : juce::var());
    object->setProperty ("settings", usedSettings.get());

    // A failed render has none of the keys set in this block, not even as null, whereas its
    // settings are written above. A reader should look at "status" before asking for figures.
    if (outcome.ok)
    {
        const auto& stats = outcome.stats;
        object->setProperty ("sample_rate", stats.sampleRate);
        object->setProperty ("channels", stats.numChannels);
        // A file that names no channel types is described by the usual layout for its number of
        // channels, so the key has a description either way.
        object->setProperty ("channel_layout", ChannelLayout::describe (stats.channelTypes.isEmpty() ? ChannelLayout::usual (stats.numChannels)
                                                                                                     : stats.channelTypes));
        object->setProperty ("length_samples", stats.length);
        // The test keeps a rate of 0 from dividing; the length is then given as 0. Otherwise
        // 441000 samples at 44100 Hz give 10 seconds.
        object->setProperty ("length_seconds", stats.sampleRate > 0.0 ? (double) stats.length / stats.sampleRate : 0.0);
        // What was written (or, with --analyze, measured): resampled by --rate or for the format.
        object->setProperty ("output_sample_rate", stats.outputSampleRate);
        object->setProperty ("output_length_samples", stats.outputLength);
        object->setProperty ("in", figuresOf (stats.inputLoudness, stats.inputPeak));
        object->setProperty ("out", figuresOf (stats.outputLoudness, stats.outputPeak));

        // ACX's levels, which its rule held.
        if (outcome.acxLevels)
        {
            // getProperty() returns a var that refers to the stored object, so the levels land in
            // the "in" and "out" already set. This has to come after those two are set, as there
            // would be no object to add to before.
            addAcxLevels (object->getProperty ("in"), stats.inputLoudness);
            addAcxLevels (object->getProperty ("out"), stats.outputLoudness);
        }
        object->setProperty ("out_measured", outcome.measuredDecoded ? "decoded" : "as written");
        object->setProperty ("renders", outcome.renders);
        object->setProperty ("largest_gain_reduction_db", stats.largestGainReductionDb);
        object->setProperty ("mean_gain_reduction_db", stats.limiting.meanDb);
        object->setProperty ("limiting", limitingOf (stats.limiting));
        object->setProperty ("clipped_samples", stats.clippedSamples);
    }

    // Outside the block above, so a failed render reports its passes as well.
    object->setProperty ("passes", outcome.passes);
    return object.get();
}

juce::String JsonReport::lineFor (const FileRenderer::Job& job, const FileRenderer::Outcome& outcome) const
{
    return oneLine (describe (job, outcome));
}

juce::String JsonReport::oneLine (const juce::var& object)
{
    // Single-line spacing keeps one object to one line, which a script reading line by line relies
    // on. Four decimal places also hide the noise of parameters held as float: -0.3 read back as
    // -0.30000001 is written as -0.3.
    const auto text = juce::JSON::toString (object, juce::JSON::FormatOptions{}
                                                        .withSpacing (juce::JSON::Spacing::singleLine)
                                                        .withMaxDecimalPlaces (4));

    // A name's bytes that are not UTF-8 go out as "\udcXX", as Python's surrogateescape reads
    // them back: JSON is UTF-8, and such a byte on its own is not. They occur in strings only.
    juce::String escaped;

    for (auto character = text.getCharPointer(); ! character.isEmpty();)
    {
        const auto c = character.getAndAdvance();
        escaped += PathBytes::isEscapedByte (c) ? "\\u" + juce::String::toHexString ((int) c) : juce::String::charToString (c);
    }

    return escaped;
}

juce::String JsonReport::albumLineFor (const AlbumRenderer::Outcome& outcome) const
{
    auto figures = juce::DynamicObject::Ptr (new juce::DynamicObject());
    figures->setProperty ("status", outcome.ok ? "ok" : "failed");

    // The set's own error is given only when there are no file outcomes, the same test by which
    // renderAlbum() chooses to report the set's subject and cause.
    if (! outcome.ok && outcome.files.empty())
        figures->setProperty ("error", outcome.subject + ": " + outcome.cause);

    figures->setProperty ("files", (int) outcome.files.size());
    figures->setProperty ("limiter", options.limiterEngine() == RenderOptions::Limiter::delivery ? "delivery" : "plugin");
    // Null when the set has no threshold; unlike a file's line, this one does not fall back to the
    // settings.
    figures->setProperty ("threshold_db", outcome.threshold ? juce::var (*outcome.threshold) : juce::var());
    figures->setProperty ("limiter_ceiling_db", outcome.limiterCeilingDb ? juce::var (*outcome.limiterCeilingDb) : juce::var());
    figures->setProperty ("output_gain_db", outcome.outputGainDb);
    figures->setProperty ("target_lufs", options.targetLufs ? juce::var (*options.targetLufs) : juce::var());
    figures->setProperty ("max_true_peak_dbtp", options.maxTruePeakDb ? juce::var (*options.maxTruePeakDb) : juce::var());
    figures->setProperty ("integrated_lufs", number (outcome.loudnessLufs));
    figures->setProperty ("true_peak_dbtp", number (outcome.truePeakDb));
    figures->setProperty ("loudness_range_lu", number (outcome.loudnessRangeLu));
    figures->setProperty ("passes", outcome.passes);
    figures->setProperty ("renders", outcome.renders);

    // The set's time with the limiter at work, its files' added up.
    if (outcome.ok)
    {
        LimitingAccount::Figures set;

        for (const auto& file : outcome.files)
        {
            // Seconds are added, not shares averaged, so that a long file counts for more. With 10
            // of 100 s above a threshold in one file and 0 of 300 s in another, the set has 10 of
            // 400 s, or 0.025; the mean of 0.1 and 0 would give 0.05.
            set.seconds += file.stats.limiting.seconds;
            // The largest reduction is the greatest of any file, as peaks do not add up. The
            // longest stretch is not gathered at all, which is why limitingOf() is not used for
            // the set.
            set.largestDb = juce::jmax (set.largestDb, file.stats.limiting.largestDb);

            for (int i = 0; i < LimitingAccount::numThresholds; ++i)
                set.secondsAbove[i] += file.stats.limiting.secondsAbove[i];
        }

        auto limiting = juce::DynamicObject::Ptr (new juce::DynamicObject());
        limiting->setProperty ("limited", set.limited());
        limiting->setProperty ("largest_db", set.largestDb);
        limiting->setProperty ("share_above_0_1_db", set.shareAbove (0));
        limiting->setProperty ("share_above_1_db", set.shareAbove (1));
        limiting->setProperty ("share_above_3_db", set.shareAbove (2));
        figures->setProperty ("limiting", limiting.get());
    }

    auto object = juce::DynamicObject::Ptr (new juce::DynamicObject());
    object->setProperty ("album", figures.get());
    return juce::JSON::toString (object.get(), juce::JSON::FormatOptions{}
                                                   .withSpacing (juce::JSON::Spacing::singleLine)
                                                   .withMaxDecimalPlaces (4));
}

// "status" and "verdict" answer different questions: whether the file could be measured, and
// whether it keeps the rules. A file that was measured and is too loud has the status "ok" and the
// verdict "fail".
juce::var JsonReport::describeCheck (const FileRenderer::Job& job, const FileChecker::Verdict& verdict) const
{
    auto object = juce::DynamicObject::Ptr (new juce::DynamicObject());
    object->setProperty ("input", job.inputName);
    object->setProperty ("output", juce::var());
    object->setProperty ("status", verdict.measured ? "ok" : "failed");

    if (! verdict.measured)
        object->setProperty ("error", job.inputName + ": " + verdict.cause);

    object->setProperty ("verdict", verdict.passed() ? "pass" : "fail");

    const auto optional = [] (const std::optional<double>& value) { return value ? juce::var (*value) : juce::var(); };
    auto rule = juce::DynamicObject::Ptr (new juce::DynamicObject());
    rule->setProperty ("delivery", options.deliveryName.isEmpty() ? juce::var() : juce::var (options.deliveryName));
    rule->setProperty ("target_lufs", optional (options.targetLufs));
    // A tolerance means something only around a target, so without one it is null, and its value
    // in the options is not mistaken for a rule that was held.
    rule->setProperty ("tolerance_lu", options.targetLufs ? juce::var (options.toleranceLu) : juce::var());
    rule->setProperty ("max_true_peak_dbtp", optional (options.maxTruePeakDb));
    rule->setProperty ("max_short_term_lufs", optional (options.maxShortTermLufs));
    rule->setProperty ("max_momentary_lufs", optional (options.maxMomentaryLufs));
    object->setProperty ("settings", rule.get());

    juce::Array<juce::var> reasons, checks;

    describeFindings (verdict.findings, checks, reasons);

    // The cause stands in "error" and here too, so a script that reads only the reasons still
    // learns why the file was not measured.
    if (! verdict.measured)
        reasons.add ("cannot be checked: " + verdict.cause);

    // A var made from an array takes a copy of it, unlike one made from an object, so both arrays
    // must be complete before they are set.
    object->setProperty ("reasons", reasons);
    object->setProperty ("checks", checks);

    if (verdict.measured)
    {
        object->setProperty ("sample_rate", verdict.sampleRate);
        object->setProperty ("channels", verdict.numChannels);
        object->setProperty ("length_samples", verdict.length);
        object->setProperty ("length_seconds", verdict.sampleRate > 0.0 ? (double) verdict.length / verdict.sampleRate : 0.0);

        const auto& loudness = verdict.loudness;
        // Stands for levels that were not measured: number() turns it into null. The two ACX keys
        // are thus present for a measured file whatever the rule, where describe() leaves them
        // out.
        const auto nothing = std::numeric_limits<double>::quiet_NaN();
        auto in = juce::DynamicObject::Ptr (new juce::DynamicObject());
        in->setProperty ("integrated_lufs", number (loudness.integratedLufs));
        in->setProperty ("true_peak_dbtp", number (loudness.truePeakDb));
        // The sample peak comes from the ACX levels when there are any, so it belongs to the same
        // measurement as the RMS and noise floor below.
        in->setProperty ("sample_peak_dbfs", number (verdict.acx ? verdict.acx->samplePeakDb : loudness.samplePeakDb));
        in->setProperty ("max_short_term_lufs", number (loudness.maxShortTermLufs));
        in->setProperty ("max_momentary_lufs", number (loudness.maxMomentaryLufs));
        in->setProperty ("rms_db", number (verdict.acx ? verdict.acx->rmsDb : nothing));
        in->setProperty ("noise_floor_db", number (verdict.acx ? verdict.acx->noiseFloorDb : nothing));
        object->setProperty ("in", in.get());
    }

    return object.get();
}

juce::String JsonReport::checkLineFor (const FileRenderer::Job& job, const FileChecker::Verdict& verdict) const
{
    return oneLine (describeCheck (job, verdict));
}

// The object has no "error" key; a set that was not measured says so in its status and reasons.
juce::String JsonReport::albumCheckLineFor (const FileChecker::AlbumVerdict& verdict) const
{
    auto object = juce::DynamicObject::Ptr (new juce::DynamicObject());
    auto album = juce::DynamicObject::Ptr (new juce::DynamicObject());
    album->setProperty ("files", verdict.files);
    album->setProperty ("status", verdict.measured ? "ok" : "failed");
    album->setProperty ("verdict", verdict.passed() ? "pass" : "fail");
    juce::Array<juce::var> reasons, checks;

    describeFindings (verdict.findings, checks, reasons);

    // Names no file, because checkFiles() writes a line for each file before this one, and the
    // line of a file that could not be measured carries the cause.
    if (! verdict.measured)
        reasons.add ("cannot be checked: a file of it could not be");

    album->setProperty ("reasons", reasons);
    album->setProperty ("checks", checks);
    album->setProperty ("integrated_lufs", number (verdict.integratedLufs));
    album->setProperty ("true_peak_dbtp", number (verdict.truePeakDb));
    object->setProperty ("album", album.get());
    return oneLine (object.get());
}
