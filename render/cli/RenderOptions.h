#pragma once

#include "render/files/AudioFileWriter.h"
#include "render/library/LibraryShard.h"
#include "render/report/PlotLayout.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

/** What the command line asked for: the settings, the files, and how to run. */
class RenderOptions
{
public:
    enum class Action { render, help, version };
    enum class Format { fromOutputName, wav, flac, mp3, opus, aac, mp4, mov, mkv, webm };
    enum class Bits { likeInput, int16, int24, float32 };
    enum class Limiter { delivery, plugin };

    /** A usage error (exit status 2): the option or argument at fault and what is wrong with it. */
    struct UsageError : std::runtime_error
    {
        UsageError (const juce::String& subjectIn, const juce::String& causeIn);
        juce::String subject, cause;
    };

    /** Parses the arguments after the program's name, as the bytes given (argv): nothing is
        decoded, trimmed or dropped, so an empty argument counts; throws UsageError. */
    static RenderOptions parse (const std::vector<std::string>& arguments);

    /** "-" as INPUT reads standard input, as OUTPUT writes standard output; in messages, by these names. */
    static constexpr const char* standardStream = "-";
    static constexpr const char* standardInputName = "standard input";
    static constexpr const char* standardOutputName = "standard output";

    bool writesStandardOutput() const { return output == standardStream; }

    /** The output format for a file: --format, else the output's extension, else WAV. */
    Format formatFor (const std::string& outputPath) const;

    /** ".wav", ".flac", ".mp3", ".opus", ".m4a", or a video's: ".mp4", ".mov", ".mkv", ".webm". */
    static const char* extensionOf (Format format);

    /** An input's own extension where it names a format this program writes, else ".wav". */
    static std::string keptExtensionOf (const std::string& inputPath);

    /** The container a format writes; WAV for fromOutputName. */
    static AudioFileWriter::Container containerOf (Format format);

    /** The parameter's value range and step, taken from the processor's own parameters. */
    static juce::NormalisableRange<float> rangeOf (const char* parameterId);

    Action action = Action::render;

    // Parameter values as given; unset ones come from the state file or the parameter's default.
    std::optional<float> threshold, release, makeup, mix;
    std::optional<bool> link;
    std::optional<std::string> stateFile; // paths are the bytes given, for the system as they are

    std::optional<double> targetLufs; // find the threshold that gives this integrated loudness
    std::optional<double> maxTruePeakDb; // choose the output gain that keeps the true peak at or under this
    juce::String deliveryName;        // --delivery, as given
    std::optional<Limiter> limiter;   // --limiter: the engine that meets a rule, as given

    /** Any rule for a render to meet: a delivery, a target, a ceiling or a window. */
    bool hasRule() const { return deliveryName.isNotEmpty() || targetLufs || maxTruePeakDb || maxShortTermLufs || maxMomentaryLufs; }

    /** The plug-in's own settings (or --output-gain, which follows it) were given: with a rule,
        they choose the plug-in engine, whose sound they set. */
    bool pluginSettingsGiven() const { return threshold || release || makeup || mix || link || stateFile || outputGainGiven; }

    /** The engine that meets a rule: as given, else the plug-in's where its settings are, else the delivery engine. */
    Limiter limiterEngine() const { return limiter.value_or (pluginSettingsGiven() ? Limiter::plugin : Limiter::delivery); }
    float outputGainDb = 0.0f;
    bool outputGainGiven = false;     // --output-gain: the gain is fixed, not chosen
    bool album = false;               // the inputs are one programme: one threshold and gain for all
    bool analyze = false;             // measure only; no OUTPUT, nothing written
    bool checkOnly = false;           // --check: measure the inputs as they are against the rule; nothing rendered or written
    double toleranceLu = 1.0;         // --check: how far from the target the integrated loudness may read
    bool toleranceGiven = false;
    std::optional<double> maxShortTermLufs, maxMomentaryLufs; // the loudest 3 s and 400 ms windows
    bool json = false;                // one JSON object per file on standard output
    bool measureLoudness = true;
    bool keepTags = true;             // carry the input's tags and pictures into the output
    bool replayGain = false;          // write ReplayGain tags of the output's measured loudness

    int blockSize = 512;
    Bits bits = Bits::likeInput;
    Format format = Format::fromOutputName;
    bool dither = true;
    std::optional<int> audioStream; // --stream: the inputs' stream to render, as ffprobe numbers them
    std::optional<int> sampleRate; // --rate: the output's, resampled after the limiter; else the input's
    int bitrateKbps = 0;    // lossy output; 0: the format's default
    int mp3VbrQuality = -1; // MP3 only; -1: constant bit rate
    AudioFileWriter::AudioCodec audioCodec = AudioFileWriter::AudioCodec::fromContainer; // --audio-codec: a video's
    int jobs = 0; // 0: one per core
    bool force = false;
    bool quiet = false;

    std::optional<std::string> plotFile; // --plot: one picture of the render, or of the album
    std::optional<std::string> plotDir;  // --plot-dir: one picture per file
    int plotWidth = PlotLayout::defaultWidth, plotHeight = PlotLayout::defaultHeight;
    bool plotSizeGiven = false;

    std::vector<std::string> inputs;
    std::optional<std::string> output;    // INPUT OUTPUT form
    std::optional<std::string> outputDir; // --out-dir form
    std::optional<std::string> loudnessLog;    // the render's 100 ms figures, .csv or .json: one INPUT's, or an album's
    std::optional<std::string> loudnessLogDir; // one CSV log per INPUT, named after its output

    // A library run: the inputs of a manifest (or the command line), made into one or more
    // deliverables, nothing made twice, every file recorded in a report.
    struct Deliverable
    {
        juce::String deliveryName; // one of deliveries, or acx
        Format format = Format::wav;
        std::string folder;
        juce::String folderName;
        juce::String spelling; // as given, for messages
    };

    std::optional<std::string> manifest; // "-": standard input
    std::optional<std::string> report;   // .csv or JSON lines
    bool onlyFailing = false;            // check first; render only what fails
    bool lowerOnly = false;              // never raise a quieter input to the target
    std::optional<LibraryShard> shard;   // --shard K/N
    bool shardFromEnvironment = false;   // --shard auto[/N]
    std::optional<int> shardCount;       // auto/N: the count a scheduler does not give
    std::vector<Deliverable> deliverables;
    juce::String manifestName, reportName;

    bool isLibraryRun() const
    {
        // A manifest given to --check only lists what it checks.
        return ! checkOnly && (manifest || report || onlyFailing || lowerOnly || shard || shardFromEnvironment || ! deliverables.empty());
    }

    std::vector<std::string> optionsGiven; // each option's name ("--jobs" for -j), in the order given

    // The names as written on the command line, for messages (PathBytes::toDisplay).
    juce::StringArray inputNames;
    juce::String outputName, outputDirName, stateFileName, loudnessLogName, loudnessLogDirName, plotFileName, plotDirName;

    static constexpr int maxBlockSize = 8192;
    static constexpr int highestStreamIndex = 65535;
    static constexpr int lowestSampleRate = 1000, highestSampleRate = 768000; // as inputs are read
    static constexpr double lowestTargetLufs = -40.0, highestTargetLufs = -5.0;
    static constexpr float lowestOutputGainDb = -24.0f;
    static constexpr double lowestMaxTruePeakDb = -9.0, highestMaxTruePeakDb = 0.0;
    static constexpr double lowestToleranceLu = 0.1, highestToleranceLu = 6.0;
    static constexpr double lowestWindowLufs = -40.0, highestWindowLufs = 0.0; // --max-short-term, --max-momentary

    /** A delivery rule by name: its loudness target and its true-peak ceiling. */
    struct Delivery
    {
        const char* name;
        double targetLufs, maxTruePeakDb;
    };

    static constexpr Delivery deliveries[] { { "streaming", -14.0, -1.0 }, { "podcast", -16.0, -1.0 },
                                             { "ebu-r128", -23.0, -1.0 }, { "atsc-a85", -24.0, -2.0 },
                                             { "apple-music", -16.0, -1.0 } };

    /** Audible's ACX, a rule of its own kind: RMS, sample peak and noise floor (see AcxMeter). */
    static constexpr const char* acxDelivery = "acx";
};
