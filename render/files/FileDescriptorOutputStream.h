#pragma once

#include <juce_core/juce_core.h>

#include <sys/types.h>

/** A juce::OutputStream straight onto a file descriptor, which it owns, that trusts nothing the
    system has not confirmed: a write the system takes only part of is continued until all of it
    is written, an interrupted call is repeated, and every write, seek, sync and close is checked.
    The first failure is kept with the system's words for it ("No space left on device"), and
    every write and seek after it fails too, so that a file with a hole in it cannot pass for whole.

    Nothing is buffered here: what write() accepted has reached the system. */
class FileDescriptorOutputStream : public juce::OutputStream
{
public:
    /** The calls made on the descriptor; tests substitute ones that fail or fall short. */
    struct SystemCalls
    {
        virtual ~SystemCalls() = default;
        virtual ssize_t write (int descriptor, const void* data, size_t numBytes);
        virtual off_t seek (int descriptor, off_t position);
        virtual int sync (int descriptor);
        virtual int close (int descriptor);
        virtual ssize_t copyRange (int source, int destination, size_t numBytes);
    };

    /** Takes over `descriptor`, open for writing at position 0. */
    explicit FileDescriptorOutputStream (int descriptor, std::shared_ptr<SystemCalls> calls = {});

    /** Closes the descriptor if close() was not called; a file given up on needs no checks. */
    ~FileDescriptorOutputStream() override;

    /** Nothing is held back, so nothing to do. */
    void flush() override {}

    bool setPosition (juce::int64 newPosition) override;
    juce::int64 getPosition() override { return position; }
    bool write (const void* data, size_t numBytes) override;

    /** Copies the rest of `source`, from its position, to its end: inside the system
        (copy_file_range: no bytes through this process) where the file systems offer it, else by
        reads and writes. False if it failed: writing, as getStatus() says, or reading `source`,
        whose cause `readError` then receives (the status stays ok: this file is not at fault). */
    bool copyFrom (int source, juce::String& readError);

    /** Asks the system to start writing what was written to the disk, without waiting for it, so
        that a sync later has less to wait for. */
    void startWriteBack() noexcept;

    /** Ok, or the first failure: "No space left on device". */
    juce::Result getStatus() const { return status; }

    /** Syncs the data to the disk and closes the descriptor, both checked; the first failure of the
        stream's life, if there was one. */
    juce::Result close();

private:
    void fail();

    int descriptor;
    std::shared_ptr<SystemCalls> calls;
    juce::int64 position = 0;
    juce::Result status = juce::Result::ok();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FileDescriptorOutputStream)
};
