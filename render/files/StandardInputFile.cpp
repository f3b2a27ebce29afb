#include "render/files/StandardInputFile.h"

#include "render/files/FileDescriptorOutputStream.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
juce::String errnoText (int cause = errno)
{
    return std::strerror (cause);
}

// Waits for data, a short while at a time, so that an interruption is seen even while a writer
// that is still alive sends nothing. False on an error of the descriptor's.
bool waitForData (int descriptor, const std::atomic<bool>& cancel)
{
    while (! cancel.load())
    {
        pollfd waiting { descriptor, POLLIN, 0 };
        const auto ready = ::poll (&waiting, 1, 100);

        if (ready > 0)
            return true;

        if (ready < 0 && errno != EINTR)
            return false;
    }

    return true;
}
} // namespace

std::string StandardInputFile::temporaryFolder()
{
    const auto* folder = std::getenv ("TMPDIR");
    return folder != nullptr && *folder != 0 ? std::string (folder) : std::string ("/tmp");
}

std::unique_ptr<StandardInputFile> StandardInputFile::take (int descriptor, const std::atomic<bool>& cancel, juce::String& error)
{
    struct stat info {};

    if (::fstat (descriptor, &info) != 0)
    {
        error = "cannot be read: " + errnoText();
        return nullptr;
    }

    // Opened anew by the path, it gets a position of its own for each of the passes.
    if (S_ISREG (info.st_mode))
        return std::unique_ptr<StandardInputFile> (new StandardInputFile ("/proc/self/fd/" + std::to_string (descriptor), false));

    if (::isatty (descriptor))
    {
        error = "is a terminal; pipe audio into it, or name a file";
        return nullptr;
    }

    auto name = temporaryFolder() + "/corvane-input-XXXXXX";
    std::vector<char> writable (name.begin(), name.end());
    writable.push_back (0);
    const auto copyDescriptor = ::mkostemp (writable.data(), O_CLOEXEC);

    if (copyDescriptor < 0)
    {
        error = "cannot be kept in a temporary file in " + juce::String (temporaryFolder()) + ": " + errnoText();
        return nullptr;
    }

    // From here on the copy is removed on every way out, with the object or without it.
    std::unique_ptr<StandardInputFile> input (new StandardInputFile (writable.data(), true));
    FileDescriptorOutputStream copy (copyDescriptor);
    std::vector<char> block (1 << 16);

    for (;;)
    {
        if (! waitForData (descriptor, cancel))
        {
            error = "cannot be read: " + errnoText();
            return nullptr;
        }

        if (cancel.load())
        {
            error = "interrupted";
            return nullptr;
        }

        const auto got = ::read (descriptor, block.data(), block.size());

        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;

        if (got < 0)
        {
            error = "cannot be read: " + errnoText();
            return nullptr;
        }

        if (got == 0)
            break;

        if (! copy.write (block.data(), (size_t) got))
        {
            error = "cannot be kept in a temporary file in " + juce::String (temporaryFolder()) + ": "
                  + copy.getStatus().getErrorMessage();
            return nullptr;
        }
    }

    return input;
}

StandardInputFile::~StandardInputFile()
{
    if (copy)
        ::unlink (path.c_str());
}
