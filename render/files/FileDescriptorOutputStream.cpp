#include "render/files/FileDescriptorOutputStream.h"

#include "render/files/FileDescriptorInputStream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

ssize_t FileDescriptorOutputStream::SystemCalls::write (int fd, const void* data, size_t numBytes) { return ::write (fd, data, numBytes); }
off_t FileDescriptorOutputStream::SystemCalls::seek (int fd, off_t newPosition) { return ::lseek (fd, newPosition, SEEK_SET); }
int FileDescriptorOutputStream::SystemCalls::sync (int fd) { return ::fsync (fd); }
int FileDescriptorOutputStream::SystemCalls::close (int fd) { return ::close (fd); }
ssize_t FileDescriptorOutputStream::SystemCalls::copyRange (int source, int fd, size_t numBytes)
{
    return ::copy_file_range (source, nullptr, fd, nullptr, numBytes, 0);
}

FileDescriptorOutputStream::FileDescriptorOutputStream (int fd, std::shared_ptr<SystemCalls> callsIn)
    : descriptor (fd), calls (callsIn != nullptr ? std::move (callsIn) : std::make_shared<SystemCalls>())
{
    jassert (descriptor >= 0);
}

FileDescriptorOutputStream::~FileDescriptorOutputStream()
{
    if (descriptor >= 0)
        calls->close (descriptor);
}

void FileDescriptorOutputStream::fail()
{
    // An error with no errno behind it (a write that took nothing) still has to read as one.
    const auto cause = errno != 0 ? juce::String (std::strerror (errno)) : juce::String ("the system took no data");

    if (status.wasOk())
        status = juce::Result::fail (cause);
}

bool FileDescriptorOutputStream::write (const void* data, size_t numBytes)
{
    if (status.failed() || descriptor < 0)
        return false;

    auto* bytes = static_cast<const char*> (data);

    while (numBytes > 0)
    {
        errno = 0;
        const auto written = calls->write (descriptor, bytes, numBytes);

        if (written < 0 && errno == EINTR)
            continue;

        // A write that takes nothing without an error would otherwise loop for ever.
        if (written <= 0)
        {
            fail();
            return false;
        }

        bytes += written;
        numBytes -= (size_t) written;
        position += written;
    }

    return true;
}

bool FileDescriptorOutputStream::copyFrom (int source, juce::String& readError)
{
    if (status.failed() || descriptor < 0)
        return false;

    for (;;)
    {
        errno = 0;
        const auto copied = calls->copyRange (source, descriptor, (size_t) 1 << 30);

        if (copied < 0 && errno == EINTR)
            continue;

        // Not between these file systems, or not on this kernel: nothing is written yet.
        if (copied < 0 && position == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
            break;

        if (copied < 0)
        {
            fail();
            return false;
        }

        if (copied == 0)
            return true;

        position += copied;
    }

    const auto read = FileDescriptorInputStream::readBlocks (source, [this] (const char* data, size_t size) { return write (data, size); });

    if (read == FileDescriptorInputStream::Blocks::readFailed)
        readError = std::strerror (errno);

    return read == FileDescriptorInputStream::Blocks::allRead;
}

void FileDescriptorOutputStream::startWriteBack() noexcept
{
    if (descriptor >= 0 && status.wasOk())
        ::sync_file_range (descriptor, 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool FileDescriptorOutputStream::setPosition (juce::int64 newPosition)
{
    if (status.failed() || descriptor < 0 || newPosition < 0)
        return false;

    errno = 0;

    if (calls->seek (descriptor, (off_t) newPosition) != (off_t) newPosition)
    {
        fail();
        return false;
    }

    position = newPosition;
    return true;
}

juce::Result FileDescriptorOutputStream::close()
{
    if (descriptor < 0)
        return status.failed() ? status : juce::Result::fail ("already closed");

    errno = 0;

    if (calls->sync (descriptor) != 0)
        fail();

    // The descriptor is gone whatever close() says (retrying could close another file's); its
    // error, which some file systems only give here, still counts; an interruption there loses nothing
    // once the sync succeeded.
    errno = 0;

    if (calls->close (std::exchange (descriptor, -1)) != 0 && errno != EINTR)
        fail();

    return status;
}
