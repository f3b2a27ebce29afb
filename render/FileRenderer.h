#pragma once

#include "render/delivery/CodecEffectEstimator.h"
#include "render/RenderSettings.h"
#include "render/StreamRenderer.h"
#include "render/files/FileDescriptorOutputStream.h"
#include "render/report/LoudnessTimeline.h"

#include <memory>
#include <sys/stat.h>

/** Renders one input file into one output file, with every check a command-line tool owes its
    user: nothing is written over the input or, without --force, over an existing file, the input is
    only ever opened for reading, and the output appears complete or not at all. With a delivery
    rule it first plans the gain and the delivery limiter's ceiling (or, for the plug-in engine,
    the threshold and gain); only analysing, it renders and measures and writes
    nothing. The input's tags and pictures go into the output (see FileTags), its loudness tags
    dropped. */
class FileRenderer
{
public:
    struct Job
    {
        std::string input, output;          // paths as given, for the system; no output with --analyze
        juce::String inputName, outputName; // as the user wrote them, for messages (PathBytes::toDisplay)
        bool toStandardOutput = false;      // the output goes onto standard output, not to a path
        std::optional<int> audioStream {};  // the input's stream to render, as ffprobe numbers them; else its first audio stream
        std::optional<LoudnessMeter::Figures> inputFigures {}; // the input as read, measured already (a check's): the delivery engine does not measure it again
        std::shared_ptr<const DecodedAudio> decoded {}; // the input's samples, decoded already: read from them, not decoded again
    };

    struct Outcome
    {
        bool ok = false;
        bool usage = false;          // the failure is the command line's: settings that cannot apply to the file
        juce::String subject, cause; // on failure: the file at fault and why
        juce::StringArray warnings;   // about a finished output
        StreamRenderer::Stats stats;
        double seconds = 0.0;
        std::optional<float> foundThreshold; // with --target-lufs
        juce::String resampledFor;           // "Opus" or "MP3" when the format, not --rate, set the output's rate
        std::optional<float> chosenOutputGain; // chosen by the renderer: for a quieter target, or a ceiling
        std::optional<float> limiterCeilingDb; // the delivery engine ran, its limiter at this ceiling (dBTP, ACX dBFS)
        int passes = 0;                      // over the input, the searches' and every render's included
        int renders = 0;                     // of the output file: more than one when a miss was corrected
        bool measuredDecoded = false;        // MP3 and Opus: the output figures are the written file's, decoded
        bool acxLevels = false;              // the rule held ACX's RMS and sample peak, not loudness and true peak
        std::shared_ptr<const LoudnessMeter> outputMeter; // the output's as written, for an album to pool
        std::shared_ptr<const LoudnessTimeline> timeline;  // of the written render, with RenderSettings::recordTimeline
    };

    /** `outputCalls`: the system calls outputs are written with; tests hand in failing ones.
        `measureOnWorkerThread`: the written (or analysed) render measures on a thread beside it;
        worth it when a core would otherwise idle, that is, one file at a time on several cores. */
    FileRenderer (const RenderSettings& settings, const LimiterSettings& limiter,
                  std::shared_ptr<FileDescriptorOutputStream::SystemCalls> outputCalls = {}, bool measureOnWorkerThread = false);

    Outcome render (const Job& job, const std::atomic<bool>& cancel, const StreamRenderer::Progress& progress) const;

    class Render; // one job's render under way, step by step

    /** An output rendered and checked as render() makes it, still under its temporary name, so
        that a set of files (an album) appears all together or not at all. Dropping it removes the file. */
    class Held
    {
    public:
        explicit Held (std::unique_ptr<Render>);
        Held (Held&&) noexcept;
        Held& operator= (Held&&) noexcept;
        ~Held();

        /** So far: failed if the render did. */
        const Outcome& outcome() const;

        /** With --replaygain, album tags of the set's loudness and true peak go beside the track's. */
        void addAlbumGain (double albumLufs, double albumTruePeakDb);

        /** Writes the tags into the temporary file; false, with the outcome failed, if that failed. */
        bool writeTags();

        /** Puts the file under its name; the outcome, failed if that failed. */
        Outcome commit();

        /** commit() comes later, from another thread perhaps, for an output whose loss to a crash
            only has it made again (a library run's, whose record names it): the data starts on its
            way to the disk now, so that commit()'s sync waits less, and its folder is not synced.
            The input is let go meanwhile: only the written file waits. */
        void commitLater();

    private:
        std::unique_ptr<Render> render;
    };

    /** Renders as render() does, up to the tags; writeTags() and commit() finish it. Only writing. */
    Held renderHeld (const Job& job, const std::atomic<bool>& cancel, const StreamRenderer::Progress& progress) const;

    /** Opens the input of a job for reading, after the checks a file owes its user; nullptr, with
        the failure set, when it cannot be rendered. `info`, if given, receives the input's stat, and
        `descriptor` the descriptor it is read through, open as long as the input is. */
    /** A failure, before any pass, when the settings cannot apply to the input's channels: link
        off is defined for mono and stereo only (a usage failure), and so are ACX's rules and MP3;
        Opus takes Vorbis's layouts only. */
    static std::optional<Outcome> settingsProblem (const Job& job, const InputAudio& input, const LimiterSettings& limiter,
                                                   const RenderSettings& settings);

    static std::unique_ptr<InputAudio> openInput (const Job& job, Outcome& failed, struct stat* info = nullptr,
                                                  int* descriptor = nullptr);

    /** A lossy delivery aims its renders off by this codec effect instead of estimating it on
        excerpts: for tests of a prediction that misses. */
    void assumeCodecEffect (CodecEffectEstimator::Effect effect) { assumedCodecEffect = effect; }

    /** Most renders of one output file: the first, and two corrected by what the file measured. */
    static constexpr int maxRenders = 3;

    /** The delivery engine's: a gain pushed hard into the limiter, or a codec's peaks, can take
        more; ordinary material meets its rule in the first or second. */
    static constexpr int maxDeliveryRenders = 5;

private:
    const RenderSettings settings;
    const LimiterSettings limiter;
    const std::shared_ptr<FileDescriptorOutputStream::SystemCalls> outputCalls;
    const bool measureOnWorkerThread;
    std::optional<CodecEffectEstimator::Effect> assumedCodecEffect;
};
