#pragma once

#include <juce_core/juce_core.h>

/** An output file that appears whole or not at all: the data goes to "name.tmp-XXXXXX" in the
    same folder, which commit() syncs to disk and renames over the target. Until then, and on any
    failure, the target is untouched and the temporary file is removed. */
class AtomicOutputFile
{
public:
    AtomicOutputFile (const juce::File& target, bool replaceExisting);
    ~AtomicOutputFile();

    /** Creates the temporary file; the cause on failure. */
    juce::Result open();

    /** A stream into the temporary file for a writer to own; the file itself stays with this object. */
    std::unique_ptr<juce::OutputStream> createStream();

    /** Writes out what is buffered, so that the temporary file can be read back before commit(). */
    juce::Result flush();

    /** Call after the writer is gone: syncs the data and renames the file into place. */
    juce::Result commit();

    /** Why writing failed, as the system gave it, if it did. */
    juce::String getWriteError() const;

    /** Removes the temporary file, if there is one. */
    void discard();

    const juce::File& getTemporaryFile() const noexcept { return temporary; }

private:
    class Forwarder;

    juce::File target, temporary;
    bool replaceExisting;
    std::unique_ptr<juce::FileOutputStream> stream;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AtomicOutputFile)
};
