/*
 * Formats the results of renders and checks as text and prints them around a single progress line
 * that is redrawn in place. The functions whose names end in "Of" build strings from their
 * arguments alone; the others print. Files in flight are kept in `active` by index, from which
 * drawLine() builds the line, and a printing method takes `lock`, clears the line, writes its text
 * and in some cases draws the line again. put(), clearLine() and drawLine() do not lock, so their
 * callers must hold `lock`. Progress, summaries and errors go to `output`, JSON to standard
 * output, and verdicts to either, as `beside` says.
 */
#include "render/cli/ConsoleReporter.h"

#include "render/files/ChannelLayout.h"
#include "render/files/PathBytes.h"
#include "render/delivery/ThresholdSearch.h"

#include <cmath>
#include <cstdio>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// The ioctl fails when the stream is not a terminal, and 80 columns are assumed. Widths of 10 or
// less are refused too, which keeps the cut in drawLine() positive: 11 columns leave 10 for the
// line, and 7 before the dots.
int terminalWidth (std::FILE* output)
{
    winsize size {};

    if (::ioctl (::fileno (output), TIOCGWINSZ, &size) == 0 && size.ws_col > 10)
        return size.ws_col;

    return 80;
}

// "-1.25"; a gain that rounds to nothing is "0.00", not "-0.00".
juce::String formatGain (float db)
{
    // -0.004 becomes -0.4, which rounds to -0.0; adding +0.0 turns that into +0.0, so no minus
    // sign is printed.
    return juce::String (std::round (db * 100.0f) / 100.0f + 0.0f, 2);
}

// "-20.5", or "-inf" for silence.
juce::String decibels (double db)
{
    return std::isfinite (db) ? juce::String (db, 1) : juce::String ("-inf");
}

// Compares the device numbers, so two descriptors opened separately on one terminal still match.
// The isatty() tests come first because st_rdev tells nothing useful of regular files, where it
// may well be equal for both.
bool sameTerminal (int first, int second)
{
    struct stat a {}, b {};
    return ::isatty (first) && ::isatty (second) && ::fstat (first, &a) == 0 && ::fstat (second, &b) == 0 && a.st_rdev == b.st_rdev;
}
} // namespace

// Whether standard output and `outputStream` are one terminal is settled once, here, and only if
// progress is wanted, since without a progress line there is nothing for JSON to collide with.
ConsoleReporter::ConsoleReporter (std::FILE* outputStream, bool progressWanted, bool summariesWanted)
    : output (outputStream), showProgress (progressWanted), showSummaries (summariesWanted),
      jsonSharesTerminal (progressWanted && sameTerminal (::fileno (stdout), ::fileno (outputStream)))
{
}

// File names go out as the bytes they were given as.
void ConsoleReporter::put (const juce::String& text)
{
    std::fputs (PathBytes::toBytes (text).c_str(), output);
    // The progress line ends without a newline, so a buffered stream would hold it back without
    // this flush.
    std::fflush (output);
}

juce::String ConsoleReporter::formatDuration (double seconds)
{
    // Rounds to tenths once, before the split, so that the carry reaches the minutes: 59.96 s is
    // 600 tenths and reads "1:00.0", not "0:60.0". Negative times count as 0.
    const auto tenths = (juce::int64) std::floor (juce::jmax (0.0, seconds) * 10.0 + 0.5);
    const auto hours = tenths / 36000;
    const auto minutes = (tenths / 600) % 60;
    const auto secondsText = juce::String::formatted ("%02d.%d", (int) ((tenths / 10) % 60), (int) (tenths % 10));

    // The minutes are padded only behind hours: 3725 s reads "1:02:05.0", while 125 s reads
    // "2:05.0".
    if (hours > 0)
        return juce::String (hours) + ":" + juce::String (minutes).paddedLeft ('0', 2) + ":" + secondsText;

    return juce::String (minutes) + ":" + secondsText;
}

juce::String ConsoleReporter::formatPeak (float linearPeak)
{
    // Written as a negated comparison so that NaN is caught along with zero, before the logarithm.
    // A peak of 0.5 passes and reads "-6.0 dBFS".
    if (! (linearPeak > 0.0f))
        return "-inf dBFS";

    return juce::String (20.0 * std::log10 ((double) linearPeak), 1) + " dBFS";
}

juce::String ConsoleReporter::formatTruePeak (double db)
{
    // NaN stands for "not measured" and must be tested before isfinite(), which is false for NaN
    // as well and would report it as silence.
    if (std::isnan (db))
        return "unknown";

    if (! std::isfinite (db))
        return "-inf dBTP";

    return (db > 0.0 ? "+" : "") + juce::String (db, 1) + " dBTP";
}

juce::String ConsoleReporter::summaryOf (const FileRenderer::Job& job, const FileRenderer::Outcome& outcome)
{
    const auto& stats = outcome.stats;
    // Without a rate or a time taken, the duration or the speed is 0 instead of a division by
    // zero. 180 s of audio in 2 s gives a speed of 90.
    const auto duration = stats.sampleRate > 0.0 ? (double) stats.length / stats.sampleRate : 0.0;
    const auto speed = outcome.seconds > 0.0 ? duration / outcome.seconds : 0.0;
    const auto& in = stats.inputLoudness;
    const auto& out = stats.outputLoudness;

    juce::String text;
    // The arrow and the output's name are left out for a job without one. Where the stats carry no
    // channel types, the usual layout for the number of channels is described.
    text << job.inputName << (job.outputName.isEmpty() ? juce::String() : " -> " + job.outputName) << ": "
         << formatDuration (duration) << ", " << ChannelLayout::describe (stats.channelTypes.isEmpty() ? ChannelLayout::usual (stats.numChannels) : stats.channelTypes) << " "
         << juce::String (stats.sampleRate, 0) << " Hz";

    if (stats.outputSampleRate > 0.0 && ! juce::exactlyEqual (stats.outputSampleRate, stats.sampleRate))
        text << ", resampled to " << juce::String (stats.outputSampleRate, 0) << " Hz"
             << (outcome.resampledFor.isEmpty() ? juce::String() : " for " + outcome.resampledFor);

    text << "; peak in " << formatPeak (stats.inputPeak)
         << ", out " << formatPeak (stats.outputPeak) << "; ";

    // The output's integrated loudness decides whether this part appears: NaN there means that the
    // output was not measured. The input may still be unmeasured when the output is not, and its
    // true peak then reads "unknown".
    if (stats.loudnessUnmeasurable)
        text << "loudness not measured at this rate; ";
    else if (! std::isnan (out.integratedLufs))
        text << "in " << ThresholdSearch::formatLoudness (in.integratedLufs) << ", " << formatTruePeak (in.truePeakDb)
             << " -> out " << (outcome.measuredDecoded ? "(decoded) " : "") << ThresholdSearch::formatLoudness (out.integratedLufs) << ", " << formatTruePeak (out.truePeakDb)
             << ", LRA " << (std::isfinite (out.loudnessRangeLu) ? juce::String (out.loudnessRangeLu, 1) : juce::String ("unknown")) << " LU; ";

    // What the threshold's make-up or the gain, and the limiting came to, so that nobody has to work it out.
    if (const auto gain = LoudnessMeter::gainDb (in, out); std::isfinite (gain))
        text << "gain in to out " << (gain >= 0.005 ? "+" : "") << formatGain ((float) gain) << " dB; ";

    text << "largest gain reduction " << juce::String (stats.largestGainReductionDb, 1) << " dB";

    if (stats.limiting.limited())
        text << ", mean " << juce::String (stats.limiting.meanDb, 2) << " dB";

    text << "; ";

    // Appears when a search or the delivery limiter set something. A ceiling of -1 and a gain of
    // 3.5 give "delivery limiter at -1.00 dBTP, gain 3.50 dB", followed in brackets by the figures
    // reached and the number of passes.
    if (outcome.foundThreshold || outcome.chosenOutputGain || outcome.limiterCeilingDb)
    {
        juce::StringArray settingsUsed, figures;

        // Which engine met the rule: the delivery limiter at its ceiling, or the plug-in at a threshold.
        if (outcome.limiterCeilingDb)
            settingsUsed.add ("delivery limiter at " + juce::String (*outcome.limiterCeilingDb, 2)
                              + (outcome.acxLevels ? " dBFS" : " dBTP"));

        if (outcome.foundThreshold)
            settingsUsed.add ("threshold " + juce::String (*outcome.foundThreshold, 2) + " dB");

        // With the delivery limiter the gain is applied ahead of the limiter, so it is not called
        // an output gain.
        if (outcome.chosenOutputGain)
            settingsUsed.add ((outcome.limiterCeilingDb ? "gain " : "output gain ") + formatGain (*outcome.chosenOutputGain) + " dB");

        if (outcome.acxLevels)
            figures.add ("RMS " + decibels (out.rmsDb) + " dB, peak " + decibels (out.samplePeakDb) + " dBFS, noise floor "
                         + decibels (out.noiseFloorDb) + " dB");
        else
            figures.add (ThresholdSearch::formatLoudness (out.integratedLufs));

        // The figures for ACX levels already include a peak, so the true peak is added only beside
        // a loudness.
        if (outcome.chosenOutputGain && ! outcome.acxLevels)
            figures.add (formatTruePeak (out.truePeakDb));

        figures.add (juce::String (outcome.passes) + (outcome.passes == 1 ? " pass" : " passes"));

        if (outcome.renders > 1)
            figures.add (juce::String (outcome.renders) + " renders of the file");

        text << settingsUsed.joinIntoString (", ") << " (for " << figures.joinIntoString (", ") << "); ";
    }

    // One decimal below 10, whole numbers from there on: 3.24 reads "3.2x", 152.4 reads "152x".
    text << (speed < 10.0 ? juce::String (speed, 1) : juce::String (juce::roundToInt (speed))) << "x real time";

    if (stats.clippedSamples > 0)
        text << "; " << juce::String (stats.clippedSamples) << " samples clipped";

    // False for NaN too, so an unmeasured true peak gives no warning.
    if (out.truePeakDb > 0.0)
        text << "; true peak above 0 dBTP: lossy encoding can clip it";

    return text;
}

// The second line of a file's summary, indented to sit under the first; finished() prints the two
// together.
juce::String ConsoleReporter::limitingOf (const StreamRenderer::Stats& stats)
{
    const auto& limiting = stats.limiting;
    // `threshold` is an index into LimitingAccount::thresholdsDb, not a level in dB, and must
    // match the one named beside it in the text. The share is a fraction: 0.125 reads "12.5%".
    const auto percent = [&] (int threshold) { return juce::String (100.0 * limiting.shareAbove (threshold), 1) + "%"; };
    juce::String text ("  ");

    if (! limiting.limited())
    {
        text << "no limiting";
    }
    else
    {
        // A threshold below 1 dB keeps one decimal, as in "over 0.5 dB".
        const auto over = [] (double db) { return "over " + juce::String (db, db < 1.0 ? 1 : 0) + " dB "; };
        text << "limiting " << over (LimitingAccount::thresholdsDb[0]) << percent (0) << " of the time, "
             << over (LimitingAccount::thresholdsDb[1]) << percent (1) << ", " << over (LimitingAccount::thresholdsDb[2]) << percent (2);

        if (limiting.longestStretchSeconds > 0.0)
            text << "; longest " << over (LimitingAccount::stretchThresholdDb) << juce::String (limiting.longestStretchSeconds, 1) << " s from "
                 << formatDuration (limiting.longestStretchStart);
    }

    const auto rangeIn = stats.inputLoudness.loudnessRangeLu, rangeOut = stats.outputLoudness.loudnessRangeLu;

    // A change of range needs both ends, so this is left out when only the input or only the
    // output was measured.
    if (std::isfinite (rangeIn) && std::isfinite (rangeOut))
        text << "; LRA " << juce::String (rangeIn, 1) << " -> " << juce::String (rangeOut, 1) << " LU";

    return text;
}

// Stores the newest state on each call but draws at most once in 100 ms, counted over all files
// together. What is not drawn now shows at the next draw, whichever file causes it. Must not be
// called for an index after finished() or checked() has removed it, or the entry returns to the
// line and stays.
void ConsoleReporter::progress (int index, const juce::String& name, juce::int64 done, juce::int64 length,
                                double sampleRate, double startedMs)
{
    if (! showProgress)
        return;

    const std::scoped_lock guard (lock);
    active[index] = { name, done, length, sampleRate, startedMs };

    const auto now = juce::Time::getMillisecondCounterHiRes();

    if (now - lastDrawMs < 100.0)
        return;

    lastDrawMs = now;
    drawLine();
}

juce::String ConsoleReporter::libraryProgressOf (size_t done, size_t total, size_t failed, double elapsedSeconds)
{
    auto text = juce::String ((juce::int64) done) + " of " + juce::String ((juce::int64) total) + " files, " + juce::String ((juce::int64) failed) + " failed";

    // Assumes that the remaining files take as long as the average so far: 20 of 100 after 60 s is
    // 3 s each, so 80 more read "4:00.0 left". With none done there is no average to divide out.
    if (done > 0 && done < total)
        text << ", " << formatDuration (elapsedSeconds / (double) done * (double) (total - done)) << " left";

    return text;
}

void ConsoleReporter::libraryProgress (size_t done, size_t total, size_t failed, double startedMs)
{
    if (! showProgress)
        return;

    const std::scoped_lock guard (lock);
    const auto now = juce::Time::getMillisecondCounterHiRes();
    // Kept before the time check, so that a draw started by progress() shows the newest count even
    // if this call draws nothing.
    libraryLine = libraryProgressOf (done, total, failed, (now - startedMs) / 1000.0);

    // The last call, with everything done, is drawn however soon it comes, or the line could stop
    // short of the total.
    if (now - lastDrawMs < 100.0 && done < total)
        return;

    lastDrawMs = now;
    drawLine();
}

void ConsoleReporter::summary (const juce::String& line)
{
    if (! showSummaries)
        return;

    const std::scoped_lock guard (lock);
    clearLine();
    put (line + "\n");
}

void ConsoleReporter::finished (int index, const FileRenderer::Job& job, const FileRenderer::Outcome& outcome)
{
    const std::scoped_lock guard (lock);
    // Removed before the early return below, so that the file leaves the progress line at the next
    // draw even when nothing is printed for it.
    active.erase (index);

    // A success without warnings is silent when summaries are off; failures and warnings are
    // printed regardless.
    if (outcome.ok && ! showSummaries && outcome.warnings.isEmpty())
        return;

    clearLine();

    if (outcome.ok && showSummaries)
        put (summaryOf (job, outcome) + "\n" + limitingOf (outcome.stats) + "\n");

    if (! outcome.ok)
        put ("corvane-render: " + outcome.subject + ": " + outcome.cause + "\n");

    for (const auto& warning : outcome.warnings)
        put ("corvane-render: " + job.outputName + ": warning: " + warning + "\n");

    if (showProgress && ! active.empty())
        drawLine();
}

void ConsoleReporter::json (const juce::String& line)
{
    toStandardOutput ((line + "\n").toStdString());
}

// Takes `lock` itself, so checked() and albumChecked() call it without holding it.
void ConsoleReporter::toStandardOutput (const std::string& text)
{
    const std::scoped_lock guard (lock);

    // On a terminal shared with the progress line, the line goes first, or the JSON is glued to it.
    if (jsonSharesTerminal)
        clearLine();

    std::fputs (text.c_str(), stdout);
    // The text must have left the buffer before the progress line is drawn again through the other
    // stream, or the two could reach the terminal in the wrong order.
    std::fflush (stdout);

    if (jsonSharesTerminal && showProgress && ! active.empty())
        drawLine();
}

juce::String ConsoleReporter::verdictOf (const FileRenderer::Job& job, const FileChecker::Verdict& verdict)
{
    // An unmeasured file counts as failed and gives the cause in place of findings.
    if (! verdict.measured)
        return "FAIL " + job.inputName + ": cannot be checked: " + verdict.cause;

    // A failing file names what it fails; a passing one gives every figure.
    const auto passed = verdict.passed();
    auto reasons = CheckFinding::reasonsOf (verdict.findings, passed);

    // A file of an album with nothing of its own to keep: its share of the set, for the record.
    if (reasons.isEmpty())
        reasons = ThresholdSearch::formatLoudness (verdict.loudness.integratedLufs) + ", checked with the album";

    return (passed ? "PASS " : "FAIL ") + job.inputName + ": " + reasons;
}

juce::String ConsoleReporter::albumVerdictOf (const FileChecker::AlbumVerdict& verdict)
{
    const auto name = "album of " + juce::String (verdict.files) + (verdict.files == 1 ? " file" : " files");

    if (! verdict.measured)
        return "FAIL " + name + ": cannot be checked: a file of it could not be";

    return (verdict.passed() ? "PASS " : "FAIL ") + name + ": " + CheckFinding::reasonsOf (verdict.findings, verdict.passed());
}

// `beside` puts the verdict on the reporter's own stream instead of standard output. A failed
// album is reported even with summaries off.
void ConsoleReporter::albumChecked (const FileChecker::AlbumVerdict& verdict, bool beside)
{
    if (verdict.passed() && ! showSummaries)
        return;

    const auto line = albumVerdictOf (verdict) + "\n";

    if (! beside)
    {
        toStandardOutput (line.toStdString());
        return;
    }

    const std::scoped_lock guard (lock);
    clearLine();
    put (line);
}

void ConsoleReporter::checked (int index, const FileRenderer::Job& job, const FileChecker::Verdict& verdict, bool beside)
{
    const auto show = ! verdict.passed() || showSummaries;
    const auto line = verdictOf (job, verdict) + "\n";

    if (! beside)
    {
        {
            // The inner scope releases the lock before toStandardOutput() takes it again.
            const std::scoped_lock guard (lock);
            active.erase (index);
        }

        // Names go out as the bytes given, as on standard error.
        if (show)
            toStandardOutput (PathBytes::toBytes (line));

        return;
    }

    const std::scoped_lock guard (lock);
    active.erase (index);
    // Cleared even if the verdict is not shown, because the line still names the file just
    // removed; the redraw below then lists only those still in flight.
    clearLine();

    if (show)
        put (line);

    if (showProgress && ! active.empty())
        drawLine();
}

// Printed whatever the settings for progress and summaries. `active` is left alone, so a cleared
// progress line comes back with the next draw.
void ConsoleReporter::error (const juce::String& subject, const juce::String& cause)
{
    const std::scoped_lock guard (lock);
    clearLine();
    put ("corvane-render: " + subject + ": " + cause + "\n");
}

// The ceiling and the threshold are each named only if set, while the gain is always given, under
// the same two names as in summaryOf().
juce::String ConsoleReporter::albumSummaryOf (const AlbumRenderer::Outcome& outcome)
{
    juce::String text ("album: ");

    if (outcome.limiterCeilingDb)
        text << "delivery limiter at " << juce::String (*outcome.limiterCeilingDb, 2) << " dBTP, ";

    if (outcome.threshold)
        text << "threshold " << juce::String (*outcome.threshold, 2) << " dB, ";

    text << (outcome.limiterCeilingDb ? "gain " : "output gain ") << formatGain (outcome.outputGainDb) << " dB; "
         << ThresholdSearch::formatLoudness (outcome.loudnessLufs) << ", " << formatTruePeak (outcome.truePeakDb)
         << " at the loudest, LRA " << (std::isfinite (outcome.loudnessRangeLu) ? juce::String (outcome.loudnessRangeLu, 1) : juce::String ("unknown"))
         << " LU; " << outcome.passes << (outcome.passes == 1 ? " pass" : " passes");

    if (outcome.renders > 1)
        text << ", " << outcome.renders << " renders of the set";

    return text;
}

void ConsoleReporter::albumFinished (const AlbumRenderer::Outcome& outcome)
{
    const std::scoped_lock guard (lock);
    clearLine();

    // A failure is printed here only if the outcome holds no files; with files in it, this method
    // prints nothing for the failure.
    if (! outcome.ok && outcome.files.empty())
        put ("corvane-render: " + outcome.subject + ": " + outcome.cause + "\n");
    else if (showSummaries && outcome.ok)
        put (albumSummaryOf (outcome) + "\n");
}

void ConsoleReporter::clearLine()
{
    // Returns to the first column and erases to the end of that row. Only one row is erased, which
    // is why drawLine() keeps the line narrower than the terminal. With no line shown, no escape
    // codes are written.
    if (lineShown)
        put ("\r\033[K");

    lineShown = false;
}

// One entry per file in flight: "name 45% 1:23.4/3:05.2 152x".
void ConsoleReporter::drawLine()
{
    const auto now = juce::Time::getMillisecondCounterHiRes();
    juce::StringArray entries;

    if (libraryLine.isNotEmpty())
        entries.add (libraryLine);

    for (const auto& [index, file] : active)
    {
        // Frames become seconds at the file's own rate; until a rate is known the position reads
        // 0.
        const auto position = file.sampleRate > 0.0 ? (double) file.done / file.sampleRate : 0.0;
        const auto length = file.sampleRate > 0.0 ? (double) file.length / file.sampleRate : 0.0;
        const auto elapsed = (now - file.startedMs) / 1000.0;
        const auto speed = juce::String (juce::roundToInt (elapsed > 0.0 ? position / elapsed : 0.0)) + "x";

        // A file that does not give its length shows how far it got, and no share of a whole.
        if (file.length < 0)
        {
            entries.add (file.name + " " + formatDuration (position) + " " + speed);
            continue;
        }

        // Multiplied before the integer division, which rounds down, so 100% is not shown before
        // the last frame: 999 of 1000 reads 99%. An empty file reads 100%.
        const auto percent = file.length > 0 ? (int) (100 * file.done / file.length) : 100;
        entries.add (file.name + " " + juce::String (percent) + "% " + formatDuration (position) + "/" + formatDuration (length) + " " + speed);
    }

    auto line = entries.joinIntoString (" | ");
    // One column stays free so that the line does not wrap. At 80 columns the limit is 79, and a
    // longer line is cut to 76 characters plus the dots.
    const auto width = terminalWidth (output) - 1;

    if (line.length() > width)
        line = line.substring (0, width - 3) + "...";

    put ("\r\033[K" + line);
    lineShown = true;
}
