#pragma once

#include "render/files/AtomicOutputFile.h"
#include "render/loudness/LoudnessMeter.h"

#include <mutex>

/** The record of a library run: a row per input and deliverable, as CSV (a header, then rows) or
    as JSON lines (an object a line, so that shards' reports join with cat). Rows go into the
    report's temporary file as files finish, each flushed, so a run stopped part-way shows how far
    it came there; finish() puts the whole report under its name, as every output appears. */
class LibraryReport
{
public:
    enum class Format { csv, jsonLines };
    enum class Action { delivered, passed, skipped, failed };

    struct Row
    {
        std::string input, output;   // paths as given
        juce::String deliverable;    // its name, with several; else empty
        Action action = Action::failed;
        juce::String reason;
        juce::String subject;        // failed: the file at fault, when it is not the input (an output, a folder)
        LoudnessMeter::Figures in, out; // NaN where not measured; out is the output as its recipient reads it
        double seconds = 0.0;
    };

    /** ".csv" is CSV; ".jsonl", ".ndjson" and ".json" are JSON lines; anything else none. */
    static std::optional<Format> formatOf (const std::string& path);

    /** "delivered", "passed" (as it was: left alone, or copied bit for bit), "skipped" (made by an
        earlier run from the same input and settings), "failed". */
    static const char* nameOf (Action action);

    LibraryReport (std::string path, Format format);

    /** Creates the temporary file and writes the CSV header; the cause on failure. */
    juce::Result open();

    /** Appends a row; safe from several threads. */
    void add (const Row& row);

    /** The report complete under its name; the cause on failure (a write that failed on the way included). */
    juce::Result finish();

    /** A row as it is written, without its newline. */
    static juce::String lineOf (const Row& row, Format format);

    static constexpr const char* csvHeader = "input,output,deliverable,action,reason,in_lufs,in_true_peak_dbtp,out_lufs,out_true_peak_dbtp,seconds";

private:
    const std::string path;
    const Format format;
    AtomicOutputFile file;
    std::unique_ptr<juce::OutputStream> stream;
    std::mutex lock;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LibraryReport)
};
