#pragma once

#include "render/AlbumRenderer.h"
#include "render/FileChecker.h"

#include <map>
#include <mutex>

#include <cstdio>

/** Everything the renderer says on standard error: a progress line redrawn in place (only on a
    terminal), a summary per file, one-line errors and warnings; and, with --json, a line per file
    on standard output. Safe to call from several render threads. */
class ConsoleReporter
{
public:
    ConsoleReporter (std::FILE* output, bool showProgress, bool showSummaries);

    /** Progress of file `index`; throttled, and ignored unless standard error is a terminal. */
    void progress (int index, const juce::String& name, juce::int64 done, juce::int64 length, double sampleRate, double startedMs);

    /** The summary of a finished file and its warnings, or its error. */
    void finished (int index, const FileRenderer::Job& job, const FileRenderer::Outcome& outcome);

    void error (const juce::String& subject, const juce::String& cause);

    /** The album line after its files' summaries, or the set's failure. */
    void albumFinished (const AlbumRenderer::Outcome& outcome);

    static juce::String albumSummaryOf (const AlbumRenderer::Outcome& outcome);

    /** One line on standard output, whole even when several render threads finish at once. */
    void json (const juce::String& line);

    /** A checked file's verdict line (a PASS line only with summaries shown), its progress entry
        gone: on standard output, or `besideJson`, on standard error as a render's summary is. */
    void checked (int index, const FileRenderer::Job& job, const FileChecker::Verdict& verdict, bool besideJson);

    /** An album checked as one programme: its line after the files'. */
    void albumChecked (const FileChecker::AlbumVerdict& verdict, bool besideJson);

    /** "PASS album of 3 files: -16.1 LUFS, 0.1 LU over -16 ± 1; true peak ...", or "FAIL album ...". */
    static juce::String albumVerdictOf (const FileChecker::AlbumVerdict& verdict);

    /** "PASS name: reason; reason", "FAIL name: reason; ...", or "FAIL name: cannot be checked: cause". */
    static juce::String verdictOf (const FileRenderer::Job& job, const FileChecker::Verdict& verdict);

    /** A library run's progress line: files done of all, failures so far and the time left at the
        pace so far ("120 of 1000 files, 2 failed, 3:05.0 left"); throttled, only on a terminal. */
    void libraryProgress (size_t done, size_t total, size_t failed, double startedMs);

    /** "120 of 1000 files, 2 failed, 3:05.0 left"; no time left before the first file is done. */
    static juce::String libraryProgressOf (size_t done, size_t total, size_t failed, double elapsedSeconds);

    /** A line of its own, the progress line moved out of its way (shown with summaries only). */
    void summary (const juce::String& line);

    /** "3:05.2": minutes, seconds and tenths; hours when there are any. */
    static juce::String formatDuration (double seconds);

    /** "-0.3 dBFS", or "-inf dBFS" for silence. */
    static juce::String formatPeak (float linearPeak);

    /** "+0.6 dBTP", "-3.2 dBTP", or "-inf dBTP" for silence. */
    static juce::String formatTruePeak (double db);

    static juce::String summaryOf (const FileRenderer::Job& job, const FileRenderer::Outcome& outcome);

    /** The summary's second line: how long and how hard the limiter worked ("no limiting" when it
        never reduced the gain), and the loudness range in and out. */
    static juce::String limitingOf (const StreamRenderer::Stats& stats);

private:
    struct Active
    {
        juce::String name;
        juce::int64 done = 0, length = 0;
        double sampleRate = 0.0, startedMs = 0.0;
    };

    void clearLine();
    void drawLine();
    void put (const juce::String& text);
    void toStandardOutput (const std::string& text);

    std::FILE* const output;
    const bool showProgress, showSummaries;
    const bool jsonSharesTerminal; // standard output is the terminal the progress line is on
    std::mutex lock;
    std::map<int, Active> active;
    bool lineShown = false;
    juce::String libraryLine; // a library run's, before the files in flight
    double lastDrawMs = 0.0;
};
