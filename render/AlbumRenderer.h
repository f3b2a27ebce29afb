#pragma once

#include "render/FileRenderer.h"

/** Renders a set of files as one programme (an album): one threshold and one output gain for all
    of them, found so that the set's integrated loudness (BS.1770 gating over all the files'
    blocks together) reads the target and, with a ceiling, the loudest true peak of any file keeps
    it; each file keeps its level relative to the others. Every input is opened before anything
    is rendered, so an unreadable file fails the set with nothing written; the search's passes
    render the files side by side, and the outputs are then written by FileRenderer as single
    files are, each atomically. Lossy outputs pool the blocks of each file as decoded. */
class AlbumRenderer
{
public:
    struct Outcome
    {
        bool ok = false;
        juce::String subject, cause; // the set's failure: the file at fault and why
        std::vector<FileRenderer::Outcome> files; // once the set's setting is found, one per job
        std::optional<float> threshold;           // found
        float outputGainDb = 0.0f;
        bool gainChosen = false;
        double loudnessLufs = std::numeric_limits<double>::quiet_NaN();   // the set's, as written
        double truePeakDb = std::numeric_limits<double>::quiet_NaN();     // the loudest of any file
        double loudnessRangeLu = std::numeric_limits<double>::quiet_NaN(); // of the set
        int passes = 0; // over the whole set
    };

    /** Progress of one file of the set, by its index among the jobs. */
    using Progress = std::function<void (int index, juce::int64 samplesDone, juce::int64 length, double sampleRate)>;

    AlbumRenderer (const RenderSettings& settings, const LimiterSettings& limiter);

    /** Renders (or, only analysing, measures) the jobs as one set, `numThreads` files at once. */
    Outcome render (const std::vector<FileRenderer::Job>& jobs, int numThreads, const std::atomic<bool>& cancel,
                    const Progress& progress) const;

private:
    /** The set's inputs, every one opened, and the samples each is rendered as. */
    struct Inputs
    {
        std::vector<std::unique_ptr<InputAudio>> audio;
        std::vector<StreamRenderer::SampleFormat> samples;
    };

    /** Opens every input; false, with the set's failure in `album`, when one cannot be. */
    bool openAll (const std::vector<FileRenderer::Job>& jobs, Inputs& inputs, Outcome& album) const;

    /** The threshold and gain for the set: each pass renders every file and pools what they measure. */
    DeliverySearch::Plan plan (const std::vector<FileRenderer::Job>& jobs, Inputs& inputs, int numThreads,
                               const std::atomic<bool>& cancel, const Progress& progress, int& passes) const;

    /** The outputs, each as a single file at the set's threshold and gain, and the set's figures as written. */
    void writeAll (const std::vector<FileRenderer::Job>& jobs, const DeliverySearch::Plan& planned, int numThreads,
                   const std::atomic<bool>& cancel, const Progress& progress, Outcome& album) const;

    const RenderSettings settings;
    const LimiterSettings limiter;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AlbumRenderer)
};
