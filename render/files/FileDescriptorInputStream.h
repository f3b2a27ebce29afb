#pragma once

#include <juce_core/juce_core.h>

#include <functional>

/** A juce::InputStream over a file descriptor it owns, for files opened by the bytes of their
    name (juce::FileInputStream takes a juce::File, which decodes and tidies the path). A read the
    system cuts short is continued, an interrupted one repeated; a failed read ends the stream. */
class FileDescriptorInputStream : public juce::InputStream
{
public:
    /** Takes over `descriptor`, open for reading at position 0; `totalLength` is the file's size. */
    FileDescriptorInputStream (int descriptor, juce::int64 totalLength);
    ~FileDescriptorInputStream() override;

    juce::int64 getTotalLength() override { return totalLength; }
    bool isExhausted() override { return position >= totalLength || failed; }
    int read (void* destination, int maxBytes) override;
    juce::int64 getPosition() override { return position; }
    bool setPosition (juce::int64 newPosition) override;

    enum class Blocks { allRead, readFailed, stopped };

    /** Reads `descriptor` from its position to its end, a block at a time, each handed to `take`,
        which returns false to stop there; an interrupted read is repeated. After readFailed, errno
        is the read's. */
    static Blocks readBlocks (int descriptor, const std::function<bool (const char* data, size_t size)>& take);

private:
    const int descriptor;
    const juce::int64 totalLength;
    juce::int64 position = 0;
    bool failed = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FileDescriptorInputStream)
};
