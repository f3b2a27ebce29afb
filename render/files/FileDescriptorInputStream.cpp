/*
 * Loops over POSIX read() until the caller's buffer is full, the file ends or a read fails, and
 * keeps its own position in step with the descriptor's offset.
 */
#include "render/files/FileDescriptorInputStream.h"

#include <cerrno>
#include <unistd.h>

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

        if (read <= 0)
            break;

        got += (int) read;
    }

    position += got;
    return got;
}

bool FileDescriptorInputStream::setPosition (juce::int64 newPosition)
{
    if (newPosition < 0 || ::lseek (descriptor, (off_t) newPosition, SEEK_SET) != (off_t) newPosition)
        return false;

    position = newPosition;
    // A seek that works clears an earlier failure, so the stream can be read again from the new
    // place; a refused one changes neither field.
    failed = false;
    return true;
}
