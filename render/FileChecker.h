#pragma once

#include "render/CheckFinding.h"
#include "render/FileRenderer.h"
#include "render/loudness/AcxMeter.h"

#include <limits>
#include <memory>
#include <optional>
#include <vector>

/** Whether each input, as it is, keeps a delivery rule. The file is read once through the
    renderer's own readers (a lossy file as decoded) and measured by the meters the rule needs;
    nothing goes through the limiter and nothing is written. */
class FileChecker
{
public:
    /** What the files are held to: any of a loudness target (within a tolerance), a true-peak
        ceiling, the loudest short-term and momentary loudness, and Audible's ACX rules. */
    struct Rule
    {
        std::optional<double> targetLufs;
        double toleranceLu = 1.0;
        std::optional<double> maxTruePeakDb, maxShortTermLufs, maxMomentaryLufs;
        bool acx = false; // RMS, sample peak and noise floor (AcxMeter), one channel layout for the set
        bool album = false; // the files are one programme: the target is the set's loudness, the ceiling each file's

        bool needsLoudness() const { return targetLufs || maxTruePeakDb || maxShortTermLufs || maxMomentaryLufs; }
    };

    struct Verdict
    {
        bool measured = false;  // else the file could not be read or measured: `cause` says why
        juce::String cause;
        std::vector<CheckFinding> findings; // in the rule's order, the set's layout last
        int numChannels = 0;
        double sampleRate = 0.0;
        juce::int64 length = 0;
        LoudnessMeter::Figures loudness; // what the rule needs; NaN where not measured
        std::shared_ptr<const LoudnessMeter> meter; // an album's: its blocks pool with the other files'
        std::optional<AcxMeter::Figures> acx;
        std::shared_ptr<const DecodedAudio> decoded; // with keepDecoded, the samples read, for renders to read again
        double seconds = 0.0;

        /** Measured, and every rule kept. */
        bool passed() const;
    };

    explicit FileChecker (const Rule& rule);

    /** The samples read are kept in the verdict, in memory from `budget` or else spooled (DecodedAudio::forInput). */
    void keepDecoded (std::shared_ptr<DecodedAudioBudget> budget) noexcept { keptWithin = std::move (budget); }

    Verdict check (const FileRenderer::Job& job, const std::atomic<bool>& cancel, const StreamRenderer::Progress& progress) const;

    /** ACX: the files checked together share one channel layout, all mono or all stereo; each
        measured file gets the finding, passing when its layout is that of most of the set. */
    void checkLayouts (std::vector<Verdict>& set) const;

    /** Sets the verdict's findings from its figures, for figures measured once and held to several rules. */
    void judge (Verdict& verdict) const;

    /** An album (Rule::album): the set measured as one programme, its blocks gated together as a
        render's album is, against the target, and its loudest true peak against the ceiling that
        each file keeps. Not measured when a file could not be. */
    struct AlbumVerdict
    {
        bool measured = false;
        int files = 0;
        double integratedLufs = std::numeric_limits<double>::quiet_NaN(), truePeakDb = std::numeric_limits<double>::quiet_NaN();
        std::vector<CheckFinding> findings;

        bool passed() const;
    };

    AlbumVerdict checkAlbum (const std::vector<Verdict>& set) const;

private:
    /** Reads the whole input into the meters given; false, with the cause set, when it cannot. */
    static bool read (InputAudio& input, LoudnessMeter* loudness, AcxMeter* acx, DecodedAudio* kept, const std::atomic<bool>& cancel,
                      const StreamRenderer::Progress& progress, Verdict& verdict);

    const Rule rule;
    std::shared_ptr<DecodedAudioBudget> keptWithin;
};
