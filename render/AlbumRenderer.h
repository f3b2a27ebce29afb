#pragma once

#include "render/FileRenderer.h"

#include <map>

/** Renders a set of files as one programme (an album): one threshold and one output gain for all
    of them, found so that the set's integrated loudness (BS.1770 gating over all the files'
    blocks together) reads the target and, with a ceiling, the loudest true peak of any file keeps
    it; each file keeps its level relative to the others. Every input is opened and every output's
    place checked before anything is rendered, so an unreadable file, the same file named twice or
    an output in the way fails the set with nothing written; the search's passes render the files
    side by side. The outputs are then written by FileRenderer as single files are, held under
    temporary names and checked as a set (lossy ones pooled as decoded): a set that misses the rule
    is planned and written again aiming off by the miss, at most FileRenderer::maxRenders times,
    and only a set within the rule is put in place, all of it; otherwise none. */
class AlbumRenderer
{
public:
    struct Outcome
    {
        bool ok = false;
        juce::String subject, cause; // the set's failure: the file at fault and why
        std::vector<FileRenderer::Outcome> files; // once the set's setting is found, one per job
        std::optional<float> threshold;           // found
        std::optional<float> limiterCeilingDb;    // the delivery engine's, where it ran
        float outputGainDb = 0.0f;
        bool gainChosen = false;
        double loudnessLufs = std::numeric_limits<double>::quiet_NaN();   // the set's, as written
        double truePeakDb = std::numeric_limits<double>::quiet_NaN();     // the loudest of any file
        double loudnessRangeLu = std::numeric_limits<double>::quiet_NaN(); // of the set
        int passes = 0; // over the whole set
        int renders = 0; // of the set's outputs: more than one when a miss was corrected
        bool usage = false; // the failure is the command line's: the same file named twice
    };

    /** Progress of one file of the set, by its index among the jobs. */
    using Progress = std::function<void (int index, juce::int64 samplesDone, juce::int64 length, double sampleRate)>;

    /** `outputCalls`: the system calls outputs are written with; tests hand in failing ones. */
    AlbumRenderer (const RenderSettings& settings, const LimiterSettings& limiter,
                   std::shared_ptr<FileDescriptorOutputStream::SystemCalls> outputCalls = {});

    /** Renders (or, only analysing, measures) the jobs as one set, `numThreads` files at once. */
    Outcome render (const std::vector<FileRenderer::Job>& jobs, int numThreads, const std::atomic<bool>& cancel,
                    const Progress& progress) const;

private:
    /** The set's inputs, every one opened, the samples each is rendered as, and what it is on disk. */
    struct Inputs
    {
        std::vector<std::unique_ptr<InputAudio>> audio;
        std::vector<StreamRenderer::SampleFormat> samples;
        std::vector<struct stat> files;
    };

    /** The set's outputs, rendered and checked, not yet under their names. */
    using HeldSet = std::vector<FileRenderer::Held>;

    /** Opens every input; false, with the set's failure in `album`, when one cannot be or one is
        named twice. */
    bool openAll (const std::vector<FileRenderer::Job>& jobs, Inputs& inputs, Outcome& album) const;

    /** False, with the set's failure in `album`, when an output's place cannot take it. */
    bool checkOutputs (const std::vector<FileRenderer::Job>& jobs, const Inputs& inputs, Outcome& album) const;

    /** The threshold and gain for the set, aimed at `rule`: each pass renders every file and pools
        what they measure. `memory` keeps the joint search's passes from one aim to the next. */
    DeliverySearch::Plan plan (const std::vector<FileRenderer::Job>& jobs, Inputs& inputs, const DeliverySearch::Rule& rule,
                               int numThreads, const std::atomic<bool>& cancel, const Progress& progress, int& passes,
                               std::map<int, DeliverySearch::Figures>& memory) const;

    /** The set planned and written for a rule aimed at; false, with the set's failure in `album`. */
    bool renderSet (const std::vector<FileRenderer::Job>& jobs, Inputs& inputs, const DeliverySearch::Rule& aimed,
                    int numThreads, const std::atomic<bool>& cancel, const Progress& progress,
                    std::map<int, DeliverySearch::Figures>& memory, HeldSet& held, Outcome& album) const;

    /** Only analysing: each file measured as a single one at the set's threshold and gain (a lossy
        one encoded and decoded again); false, with the set's failure in `album`, when one fails. */
    bool measureAll (const std::vector<FileRenderer::Job>& jobs, const DeliverySearch::Plan& planned, int numThreads,
                     const std::atomic<bool>& cancel, const Progress& progress, Outcome& album) const;

    /** The outputs, each as a single file at the set's threshold and gain, held; false, with the
        set's failure in `album`, when one fails. */
    bool writeAll (const std::vector<FileRenderer::Job>& jobs, const DeliverySearch::Plan& planned, int numThreads,
                   const std::atomic<bool>& cancel, const Progress& progress, HeldSet& held, Outcome& album) const;

    /** True, with the set's failure in `album`, when one of its files failed. */
    static bool failsTheSet (Outcome& album);

    /** The set's figures from its files' outcomes: pooled loudness and range, the loudest true peak. */
    static void poolFigures (Outcome& album);

    /** Tags, then every file under its name; false, with the set's failure in `album`. */
    bool commitAll (const std::vector<FileRenderer::Job>& jobs, HeldSet& held, Outcome& album) const;

    static void describePlanFailure (const DeliverySearch::Plan& planned, Outcome& album);
    juce::String describeMiss (const DeliverySearch::Delivery& delivery) const;

    const RenderSettings settings;
    const LimiterSettings limiter;
    const std::shared_ptr<FileDescriptorOutputStream::SystemCalls> outputCalls;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AlbumRenderer)
};
