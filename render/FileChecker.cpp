/*
 * Measures files in one read each and holds the figures to a rule, first file by file, then as a
 * set. `check` opens the input, builds the meters that the rule needs, lets `read` feed them piece
 * by piece, and has `judge` turn their figures into findings. `checkLayouts` and `checkAlbum` work
 * on the finished verdicts, so they come after `check` has run on the whole set. The `Verdict`
 * carries everything between these steps, and its `measured` flag tells the later ones whether its
 * figures count.
 */
#include "render/FileChecker.h"

#include <algorithm>
#include <cmath>

namespace
{
// Frames read at once: large enough that reading costs little per frame.
constexpr int pieceLength = 16384;
} // namespace

// A measured file without findings passes: a track of an album held only to a loudness target has
// none of its own.
bool FileChecker::Verdict::passed() const
{
    if (! measured)
        return false;

    for (const auto& finding : findings)
        if (! finding.passed)
            return false;

    return true;
}

FileChecker::FileChecker (const Rule& ruleIn) : rule (ruleIn)
{
}

// Each early return leaves `measured` false and the findings empty, with the reason in `cause`;
// `seconds` is set only for a file measured to its end.
FileChecker::Verdict FileChecker::check (const FileRenderer::Job& job, const std::atomic<bool>& cancel,
                                         const StreamRenderer::Progress& progress) const
{
    const auto started = juce::Time::getMillisecondCounterHiRes();
    Verdict verdict;
    FileRenderer::Outcome failed;
    const auto input = FileRenderer::openInput (job, failed);

    if (input == nullptr)
    {
        verdict.cause = failed.cause;
        return verdict;
    }

    // Set before `read`, which sizes its buffer by the verdict's channel count.
    verdict.numChannels = input->getNumChannels();
    verdict.sampleRate = input->getSampleRate();

    // Only what the rule holds is measured: the true peak, the dearest figure, only for a ceiling.
    const auto mode = rule.maxTruePeakDb ? LoudnessMeter::Mode::integratedAndPeaks : LoudnessMeter::Mode::integratedOnly;
    // Shared, because an album's verdict keeps the meter after this call for `checkAlbum` to pool.
    std::shared_ptr<LoudnessMeter> loudness;
    std::optional<AcxMeter> acx;

    if (rule.needsLoudness())
    {
        loudness = std::make_shared<LoudnessMeter> (input->getChannelTypes(), verdict.sampleRate, mode, pieceLength);

        if (! loudness->isValid())
        {
            verdict.cause = "its loudness cannot be measured at " + juce::String (verdict.sampleRate) + " Hz";
            return verdict;
        }
    }

    if (rule.acx)
        acx.emplace (verdict.numChannels, verdict.sampleRate);

    const auto kept = keptWithin != nullptr ? DecodedAudio::forInput (*input, keptWithin) : nullptr;

    if (! read (*input, loudness.get(), acx ? &*acx : nullptr, kept.get(), cancel, progress, verdict))
        return verdict;

    // An incomplete copy is dropped without failing the check: the meters have had every piece
    // anyway.
    if (kept != nullptr && kept->isComplete())
        verdict.decoded = kept;

    if (loudness)
        verdict.loudness = loudness->getFigures();

    if (rule.album)
        verdict.meter = loudness;

    if (acx)
        verdict.acx = acx->getFigures();

    verdict.measured = true;
    judge (verdict);
    verdict.seconds = (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
    return verdict;
}

// `verdict.length` is both the count of frames read so far and the position of the next read, so
// it must start at 0 and grow only after the meters have taken the piece.
bool FileChecker::read (InputAudio& input, LoudnessMeter* loudness, AcxMeter* acx, DecodedAudio* kept, const std::atomic<bool>& cancel,
                        const StreamRenderer::Progress& progress, Verdict& verdict)
{
    juce::AudioBuffer<float> buffer (verdict.numChannels, pieceLength);
    const auto length = input.getLength();

    while (! input.hasKnownLength() || verdict.length < length)
    {
        // Asked once per piece, so a cancelled check stops before its next read.
        if (cancel.load())
        {
            verdict.cause = "interrupted";
            return false;
        }

        // The minimum is taken in 64 bits and narrowed afterwards, when it is at most
        // `pieceLength`. A file of 40000 frames is read as 16384, 16384 and 7232.
        const auto wanted = input.hasKnownLength() ? (int) juce::jmin ((juce::int64) pieceLength, length - verdict.length) : pieceLength;
        const auto numFrames = input.readUpTo (buffer, wanted, verdict.length, verdict.cause);

        if (numFrames < 0)
            return false;

        // Without this exit an unknown length would loop for ever, as the position no longer
        // moves.
        if (numFrames == 0)
            break; // the end of a file of unknown length

        if (loudness != nullptr)
            loudness->add (buffer, numFrames);

        if (acx != nullptr)
            acx->add (buffer.getArrayOfReadPointers(), numFrames);

        if (kept != nullptr)
            kept->append (buffer, numFrames);

        verdict.length += numFrames;

        if (progress)
            progress (verdict.length, length, verdict.sampleRate);
    }

    return true;
}

// Findings are appended, not replaced: a verdict judged before needs its list emptied first, or it
// holds both sets.
void FileChecker::judge (Verdict& verdict) const
{
    using R = CheckFinding::Rule;
    const auto& figures = verdict.loudness;
    auto& findings = verdict.findings;

    // An album's target is the set's loudness (checkAlbum); a quiet track is in its place there.
    if (rule.targetLufs && ! rule.album)
        findings.push_back (CheckFinding::around (R::integratedLoudness, figures.integratedLufs, *rule.targetLufs, rule.toleranceLu));

    if (rule.maxTruePeakDb)
        findings.push_back (CheckFinding::atMost (R::truePeak, figures.truePeakDb, *rule.maxTruePeakDb));

    if (rule.maxShortTermLufs)
        findings.push_back (CheckFinding::atMost (R::maxShortTerm, figures.maxShortTermLufs, *rule.maxShortTermLufs));

    if (rule.maxMomentaryLufs)
        findings.push_back (CheckFinding::atMost (R::maxMomentary, figures.maxMomentaryLufs, *rule.maxMomentaryLufs));

    // Decided by the figures present, not by `rule.acx`, so a verdict measured for ACX gets these
    // three under whichever rule judges it.
    if (verdict.acx)
    {
        findings.push_back (CheckFinding::within (R::rms, verdict.acx->rmsDb, AcxMeter::lowestRmsDb, AcxMeter::highestRmsDb));
        findings.push_back (CheckFinding::atMost (R::samplePeak, verdict.acx->samplePeakDb, AcxMeter::highestPeakDb));
        findings.push_back (CheckFinding::atMost (R::noiseFloor, verdict.acx->noiseFloorDb, AcxMeter::highestNoiseFloorDb));
    }
}

// Counts first and judges second, since each finding needs the whole set's totals. With three mono
// files and one stereo, each mono file gets 3 alike of 4 and the stereo file 1 of 4. Call it once
// per set, as it appends.
void FileChecker::checkLayouts (std::vector<Verdict>& set) const
{
    if (! rule.acx)
        return;

    int counts[3] {}; // mono and stereo files; more channels fail on their own

    // The limit of two channels also keeps the index inside `counts`.
    for (const auto& verdict : set)
        if (verdict.measured && verdict.numChannels <= 2)
            ++counts[verdict.numChannels];

    // A file with more than two channels gets 0 alike and is left out of the set's size, so it
    // does not shift the majority among the others.
    for (auto& verdict : set)
        if (verdict.measured)
            verdict.findings.push_back (CheckFinding::layout (verdict.numChannels, verdict.numChannels <= 2 ? counts[verdict.numChannels] : 0,
                                                              counts[1] + counts[2]));
}

bool FileChecker::AlbumVerdict::passed() const
{
    // `all_of` is true for an empty list, so `measured` has to be asked as well.
    return measured && std::all_of (findings.begin(), findings.end(), [] (const auto& finding) { return finding.passed; });
}

// One file without a measurement or a meter leaves the whole album unmeasured and without
// findings; `measured` must be read before the other figures.
FileChecker::AlbumVerdict FileChecker::checkAlbum (const std::vector<Verdict>& set) const
{
    AlbumVerdict album;
    album.files = (int) set.size();
    std::vector<const LoudnessMeter*> meters;
    // The lowest start lets the first peak replace it: files at -3.0, -1.2 and -2.0 give -1.2.
    album.truePeakDb = -std::numeric_limits<double>::infinity();

    for (const auto& verdict : set)
    {
        if (! verdict.measured || verdict.meter == nullptr)
            return album;

        meters.push_back (verdict.meter.get());
        album.truePeakDb = std::max (album.truePeakDb, verdict.loudness.truePeakDb);
    }

    // An empty set comes through the loop without a return, and is not measured either.
    album.measured = ! meters.empty();
    album.integratedLufs = LoudnessMeter::pooledIntegratedLufs (meters);

    // Without a ceiling the files' true peaks were not measured, and the minus infinity left from
    // the start would read as silence.
    if (! rule.maxTruePeakDb)
        album.truePeakDb = std::numeric_limits<double>::quiet_NaN();

    if (rule.targetLufs)
        album.findings.push_back (CheckFinding::around (CheckFinding::Rule::integratedLoudness, album.integratedLufs, *rule.targetLufs, rule.toleranceLu));

    if (rule.maxTruePeakDb)
        album.findings.push_back (CheckFinding::atMost (CheckFinding::Rule::truePeak, album.truePeakDb, *rule.maxTruePeakDb));

    return album;
}
