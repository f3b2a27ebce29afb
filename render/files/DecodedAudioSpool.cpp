#include "render/files/DecodedAudioSpool.h"

#include "render/files/StandardInputFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace
{
// A file no other user can open, with no name anyone could open or replace it by.
int openUnnamed (const std::string& folder)
{
    const auto descriptor = ::open (folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);

    // A file system without O_TMPFILE (or a kernel older than it, which opens the folder itself).
    if (descriptor >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return descriptor;

    auto path = folder + "/corvane-spool-XXXXXX";
    const auto made = ::mkostemp (path.data(), O_CLOEXEC);

    if (made >= 0)
        ::unlink (path.c_str());

    return made;
}
} // namespace

DecodedAudioSpool::DecodedAudioSpool (int descriptorIn, const float* mappedIn, int numChannelsIn, juce::int64 lengthIn)
    : descriptor (descriptorIn), mapped (mappedIn), numChannels (numChannelsIn), length (lengthIn)
{
}

std::unique_ptr<DecodedAudioSpool> DecodedAudioSpool::create (int numChannels, juce::int64 length)
{
    jassert (numChannels > 0 && length > 0);
    const auto bytes = (size_t) numChannels * (size_t) length * sizeof (float);
    const auto descriptor = openUnnamed (StandardInputFile::temporaryFolder());

    if (descriptor < 0)
        return nullptr;

    // All of its space at once: a full disk shows now, not as a write failing half-way, and the
    // mapping never meets a page the file system cannot give.
    auto* const mapping = ::posix_fallocate (descriptor, 0, (off_t) bytes) == 0
                            ? ::mmap (nullptr, bytes, PROT_READ, MAP_SHARED, descriptor, 0) : MAP_FAILED;

    if (mapping == MAP_FAILED)
    {
        ::close (descriptor);
        return nullptr;
    }

    return std::unique_ptr<DecodedAudioSpool> (new DecodedAudioSpool (descriptor, static_cast<const float*> (mapping), numChannels, length));
}

DecodedAudioSpool::~DecodedAudioSpool()
{
    ::munmap (const_cast<float*> (mapped), (size_t) numChannels * (size_t) length * sizeof (float));
    ::close (descriptor);
}

bool DecodedAudioSpool::write (const juce::AudioBuffer<float>& frames, int numFrames, juce::int64 start)
{
    jassert (start >= 0 && start + numFrames <= length);

    for (int channel = 0; channel < numChannels; ++channel)
    {
        const auto* data = reinterpret_cast<const char*> (frames.getReadPointer (channel));
        auto offset = (off_t) (((juce::int64) channel * length + start) * (juce::int64) sizeof (float));

        for (auto left = (size_t) numFrames * sizeof (float); left > 0;)
        {
            const auto written = ::pwrite (descriptor, data, left, offset);

            if (written < 0 && errno == EINTR)
                continue;

            if (written <= 0)
                return false;

            data += written;
            offset += written;
            left -= (size_t) written;
        }
    }

    return true;
}
