/*
 * Keeps a small JSON file for an output, from which a later run can tell whether that output still
 * belongs to the same input and settings. stamp() takes the sizes and times of both files, write()
 * stores them with the settings, action and figures, and read() followed by describes() compares
 * them with the files as they are then. A record that cannot be opened or parsed reads as none.
 */
#include "render/library/ResumeRecord.h"

#include "render/files/PathBytes.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace
{
constexpr const char* recordFolder = ".corvane";

juce::var figuresOf (const LoudnessMeter::Figures& figures)
{
    auto* object = new juce::DynamicObject();
    // JSON has no infinity or NaN, so a figure that is not finite is stored as null.
    object->setProperty ("integrated_lufs", std::isfinite (figures.integratedLufs) ? juce::var (figures.integratedLufs) : juce::var());
    object->setProperty ("true_peak_dbtp", std::isfinite (figures.truePeakDb) ? juce::var (figures.truePeakDb) : juce::var());
    return object;
}

LoudnessMeter::Figures figuresFrom (const juce::var& object)
{
    LoudnessMeter::Figures figures;
    // A null or missing figure comes back as NaN, so a minus infinity that was written does not
    // return as itself.
    const auto number = [] (const juce::var& v) { return v.isDouble() || v.isInt() || v.isInt64() ? (double) v : std::numeric_limits<double>::quiet_NaN(); };
    figures.integratedLufs = number (object["integrated_lufs"]);
    figures.truePeakDb = number (object["true_peak_dbtp"]);
    return figures;
}

// Sizes and times as text: a double would round nanoseconds away.
juce::int64 wholeFrom (const juce::var& value)
{
    return value.toString().getLargeIntValue();
}
} // namespace

std::string ResumeRecord::pathFor (const std::string& outputPath)
{
    // For "out/a.flac" this gives "out/.corvane/a.flac.json"; the output's extension is kept so
    // that a.flac and a.wav in one folder have separate records.
    const auto folder = PathBytes::join (PathBytes::folderOf (outputPath), recordFolder);
    return PathBytes::join (folder, PathBytes::fileNameOf (outputPath) + ".json");
}

std::optional<ResumeRecord> ResumeRecord::read (const std::string& outputPath)
{
    const auto descriptor = ::open (pathFor (outputPath).c_str(), O_RDONLY | O_CLOEXEC);

    if (descriptor < 0)
        return std::nullopt;

    std::string bytes;
    char buffer[4096];

    for (ssize_t got; (got = ::read (descriptor, buffer, sizeof (buffer))) != 0;)
    {
        if (got < 0 && errno == EINTR)
            continue;

        // After any other error what was read so far goes to the parser, where an object cut short
        // does not parse and so counts as no record.
        if (got < 0)
            break;

        bytes.append (buffer, (size_t) got);
    }

    ::close (descriptor);
    const auto parsed = juce::JSON::parse (juce::String::fromUTF8 (bytes.data(), (int) bytes.size()));

    if (! parsed.isObject())
        return std::nullopt;

    ResumeRecord record;
    record.settings = parsed["settings"].toString();
    record.inputSize = wholeFrom (parsed["input_size"]);
    record.inputModifiedNs = wholeFrom (parsed["input_modified_ns"]);
    record.outputSize = wholeFrom (parsed["output_size"]);
    record.outputModifiedNs = wholeFrom (parsed["output_modified_ns"]);
    // Any text but the name of passed, a missing one included, is taken as delivered.
    record.action = parsed["action"].toString() == LibraryReport::nameOf (LibraryReport::Action::passed) ? LibraryReport::Action::passed
                                                                                                         : LibraryReport::Action::delivered;
    record.in = figuresFrom (parsed["in"]);
    record.out = figuresFrom (parsed["out"]);
    return record;
}

// Sizes and times have to match exactly, so an input whose modification time alone has changed no
// longer matches.
bool ResumeRecord::describes (const struct stat& input, const struct stat& output, const juce::String& settingsNow) const
{
    return settings == settingsNow && inputSize == (juce::int64) input.st_size && inputModifiedNs == modifiedNs (input)
        && outputSize == (juce::int64) output.st_size && outputModifiedNs == modifiedNs (output);
}

// Has to come before write(), which stores whatever sizes and times the record holds by then.
void ResumeRecord::stamp (const struct stat& input, const struct stat& output)
{
    inputSize = (juce::int64) input.st_size;
    inputModifiedNs = modifiedNs (input);
    outputSize = (juce::int64) output.st_size;
    outputModifiedNs = modifiedNs (output);
}

juce::Result ResumeRecord::write (const std::string& outputPath) const
{
    const auto path = pathFor (outputPath);

    // mkdir makes one level only, so the output's own folder has to exist already; a record folder
    // that is there from before is no failure.
    if (::mkdir (PathBytes::folderOf (path).c_str(), 0777) != 0 && errno != EEXIST)
        return juce::Result::fail ("cannot make " + PathBytes::toDisplay (PathBytes::folderOf (path)) + ": " + juce::String (std::strerror (errno)));

    auto* object = new juce::DynamicObject();
    object->setProperty ("settings", settings);
    object->setProperty ("input_size", juce::String (inputSize));
    object->setProperty ("input_modified_ns", juce::String (inputModifiedNs));
    object->setProperty ("output_size", juce::String (outputSize));
    object->setProperty ("output_modified_ns", juce::String (outputModifiedNs));
    object->setProperty ("action", LibraryReport::nameOf (action));
    object->setProperty ("in", figuresOf (in));
    object->setProperty ("out", figuresOf (out));
    const auto text = juce::JSON::toString (juce::var (object)).toStdString() + "\n";

    // Beside its name and renamed over it, as AtomicOutputFile does, but not synced: a record lost
    // to a crash only has its output made again, and a sync per record would double a run's.
    auto temporary = path + ".tmp-XXXXXX";
    // mkstemp puts the name it chose into temporary, which the rename and unlink below then use.
    const auto descriptor = ::mkstemp (temporary.data());

    if (descriptor < 0)
        return juce::Result::fail ("cannot be written: " + juce::String (std::strerror (errno)));

    // A short write counts as a failure, so a partial record is not renamed into place.
    auto written = ::write (descriptor, text.data(), text.size()) == (ssize_t) text.size();
    // close may change errno, so the write's is kept first.
    const auto cause = errno;
    // close stands first in the expression so that the descriptor is closed even when the write
    // failed.
    written = ::close (descriptor) == 0 && written;

    if (! written || ::rename (temporary.c_str(), path.c_str()) != 0)
    {
        // If written is still true it was the rename that failed, and errno is its own.
        const auto failed = juce::String (std::strerror (written ? errno : cause));
        ::unlink (temporary.c_str());
        return juce::Result::fail ("cannot be written: " + failed);
    }

    return juce::Result::ok();
}
