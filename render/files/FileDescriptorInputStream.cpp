/*
 * Reads a descriptor either as a seekable stream that tracks its own position, or through a static
 * loop that passes blocks to a callback. In the stream, a read error sets failed, which stops
 * further reading until setPosition succeeds.
 */
#include "render/files/FileDescriptorInputStream.h"

#include <cerrno>
#include <unistd.h>
#include <vector>

FileDescriptorInputStream::FileDescriptorInputStream (int fd, juce::int64 length)
    : descriptor (fd), totalLength (length)
{
    jassert (descriptor >= 0);
}

FileDescriptorInputStream::~FileDescriptorInputStream()
{
    ::close (descriptor);
}

int FileDescriptorInputStream::read (void* destination, int maxBytes)
{
    auto* bytes = static_cast<char*> (destination);
    int got = 0;

    while (! failed && got < maxBytes)
    {
        const auto read = ::read (descriptor, bytes + got, (size_t) (maxBytes - got));

        if (read < 0 && errno == EINTR)
            continue;

        if (read < 0)
            failed = true;

        // Bytes gathered before an error or the end of the file are still counted and returned.
        if (read <= 0)
            break;

        got += (int) read;
    }

    position += got;
    return got;
}

bool FileDescriptorInputStream::setPosition (juce::int64 newPosition)
{
    // The seek comes first, so a refused one leaves position and failed as they were.
    if (newPosition < 0 || ::lseek (descriptor, (off_t) newPosition, SEEK_SET) != (off_t) newPosition)
        return false;

    position = newPosition;
    failed = false;
    return true;
}

FileDescriptorInputStream::Blocks FileDescriptorInputStream::readBlocks (int fd, const std::function<bool (const char*, size_t)>& take)
{
    // One 128 KiB buffer is reused for each block, so take must not keep the pointer.
    std::vector<char> block ((size_t) 1 << 17);

    for (;;)
    {
        const auto got = ::read (fd, block.data(), block.size());

        if (got < 0 && errno == EINTR)
            continue;

        if (got < 0)
            return Blocks::readFailed;

        if (got == 0)
            return Blocks::allRead;

        if (! take (block.data(), (size_t) got))
            return Blocks::stopped;
    }
}
