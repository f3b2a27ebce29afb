#pragma once

#include "render/files/FileDescriptorOutputStream.h"

#include <atomic>
#include <string>

/** An output file that appears whole or not at all: the data goes to "name.tmp-XXXXXX" in the
    same folder (the name cut short where the suffix would not fit), which commit() syncs to disk,
    closes, and renames over the target, each step checked. Until then, and on any failure, the
    target is untouched and the temporary file is removed. The path goes to the system as given.

    Standard output takes a file the same way: written whole in TMPDIR first, so that nothing a
    render may still take back reaches the reader, and copied onto the stream by commit(), an MP4
    with its index moved first. */
class AtomicOutputFile
{
public:
    AtomicOutputFile (std::string targetPath, bool replaceExisting,
                      std::shared_ptr<FileDescriptorOutputStream::SystemCalls> calls = {});
    ~AtomicOutputFile();

    /** How a file goes onto a stream: as written, or an MP4-family file with its index first,
        which a reader of a pipe needs (see Mp4FastStartCopier). */
    enum class StreamLayout { asWritten, mp4IndexFirst };

    /** An output whose commit() copies the file onto `descriptor` (standard output, a pipe), which
        stays open, and removes it: "closed early" when the reader went before the end. */
    static std::unique_ptr<AtomicOutputFile> ontoStream (int descriptor, StreamLayout layout = StreamLayout::asWritten,
                                                         std::shared_ptr<FileDescriptorOutputStream::SystemCalls> calls = {});

    /** A stream output's copy stops as soon as `cancel` is set (by a signal's handler): commit()
        then fails with "interrupted", however slowly the reader takes the bytes. */
    void stopCopyWhen (const std::atomic<bool>& cancel) noexcept { copyCancel = &cancel; }

    /** Creates the temporary file; the cause on failure. */
    juce::Result open();

    /** A stream into the temporary file for a writer to own; the file itself stays with this object. */
    std::unique_ptr<juce::OutputStream> createStream();

    /** The rest of `source` copied into the temporary file (FileDescriptorOutputStream::copyFrom). */
    bool copyFrom (int source, juce::String& readError);

    /** The data written so far starts on its way to the disk, so that commit()'s sync waits less. */
    void startWriteBack() noexcept;

    /** commit() leaves the folder unsynced: the rename may be lost to a crash until the file
        system is synced, for an output whose loss only has it made again (a library run's, whose
        record names its size and time) and whose run syncs once at its end. The data is synced still. */
    void leaveFolderUnsynced() noexcept { syncFolder = false; }

    /** Call after the writer is gone: fails with the first write, seek, sync or close that failed
        ("cannot be written: No space left on device"); otherwise renames the file into place. With
        replaceExisting, only a regular file is replaced. */
    juce::Result commit();

    /** Why writing failed, as the system gave it, if it did. */
    juce::String getWriteError() const;

    /** True once a write or seek has failed, before commit() finds it. */
    bool hasWriteFailed() const;

    /** Removes the temporary file, if there is one. */
    void discard();

    const std::string& getTemporaryPath() const noexcept { return temporary; }

    /** True when a file name is one of this class's temporaries for the target name ("name.tmp-XXXXXX"). */
    static bool isTemporaryOf (const std::string& fileName, const std::string& targetName);

    /** Removes the temporaries of a target that a killed program left beside it. Only for a target
        no other program is writing at the time. */
    static void removeStaleTemporaries (const std::string& targetPath);

private:
    class Forwarder;

    juce::Result copyOntoStream();
    juce::Result writeOntoStream (const char* data, size_t size);

    std::string target, temporary;
    int streamDescriptor = -1; // ontoStream's, else none
    const std::atomic<bool>* copyCancel = nullptr;
    StreamLayout streamLayout = StreamLayout::asWritten;
    bool replaceExisting;
    bool syncFolder = true;
    std::shared_ptr<FileDescriptorOutputStream::SystemCalls> calls;
    std::unique_ptr<FileDescriptorOutputStream> stream;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AtomicOutputFile)
};
