#include "render/files/AtomicOutputFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <unistd.h>

// The writer owns the stream it writes to and deletes it, status and all, when it finishes the
// file; this hands it a stand-in, so that the real stream can still be synced and checked afterwards.
class AtomicOutputFile::Forwarder : public juce::OutputStream
{
public:
    explicit Forwarder (juce::FileOutputStream& targetStream) : target (targetStream) {}

    void flush() override { target.flush(); }
    bool setPosition (juce::int64 position) override { return target.setPosition (position); }
    juce::int64 getPosition() override { return target.getPosition(); }
    bool write (const void* data, size_t numBytes) override { return target.write (data, numBytes); }

private:
    juce::FileOutputStream& target;
};

namespace
{
juce::String errnoText()
{
    return std::strerror (errno);
}
} // namespace

AtomicOutputFile::AtomicOutputFile (const juce::File& targetFile, bool replace)
    : target (targetFile), replaceExisting (replace)
{
}

AtomicOutputFile::~AtomicOutputFile()
{
    discard();
}

juce::Result AtomicOutputFile::open()
{
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device entropy;
    std::uniform_int_distribution<int> pick (0, (int) sizeof (letters) - 2);

    for (int attempt = 0; attempt < 100; ++attempt)
    {
        juce::String suffix;

        for (int i = 0; i < 6; ++i)
            suffix << letters[pick (entropy)];

        const auto candidate = target.getSiblingFile (target.getFileName() + ".tmp-" + suffix);

        // Created here, exclusively, with the permissions the umask gives any new file.
        const auto fd = ::open (candidate.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);

        if (fd < 0)
        {
            if (errno == EEXIST)
                continue;

            return juce::Result::fail ("cannot create a file in " + target.getParentDirectory().getFullPathName() + ": " + errnoText());
        }

        ::close (fd);
        temporary = candidate;
        stream = std::make_unique<juce::FileOutputStream> (temporary);

        if (stream->failedToOpen())
            return juce::Result::fail ("cannot write " + temporary.getFullPathName() + ": " + stream->getStatus().getErrorMessage());

        return juce::Result::ok();
    }

    return juce::Result::fail ("cannot create a temporary file beside it");
}

std::unique_ptr<juce::OutputStream> AtomicOutputFile::createStream()
{
    jassert (stream != nullptr);
    return std::make_unique<Forwarder> (*stream);
}

juce::Result AtomicOutputFile::flush()
{
    jassert (stream != nullptr);
    stream->flush();

    if (stream->getStatus().failed())
        return juce::Result::fail ("cannot be written: " + stream->getStatus().getErrorMessage());

    return juce::Result::ok();
}

juce::Result AtomicOutputFile::commit()
{
    jassert (stream != nullptr);
    stream->flush(); // writes out JUCE's buffer, then fsync

    if (stream->getStatus().failed())
        return juce::Result::fail ("cannot be written: " + stream->getStatus().getErrorMessage());

    stream.reset();

    const auto from = temporary.getFullPathName();
    const auto to = target.getFullPathName();

    if (replaceExisting)
    {
        if (std::rename (from.toRawUTF8(), to.toRawUTF8()) != 0)
            return juce::Result::fail ("cannot be put in place: " + errnoText());
    }
    else if (::renameat2 (AT_FDCWD, from.toRawUTF8(), AT_FDCWD, to.toRawUTF8(), RENAME_NOREPLACE) != 0)
    {
        const auto cause = errno;
        const auto unsupported = cause == EINVAL || cause == ENOSYS;

        // A file system without the no-replace rename gets the check and rename in two steps.
        if (cause == EEXIST || (unsupported && target.exists()))
            return juce::Result::fail ("already exists (use --force to overwrite)");

        if (! unsupported)
            return juce::Result::fail ("cannot be put in place: " + juce::String (std::strerror (cause)));

        if (std::rename (from.toRawUTF8(), to.toRawUTF8()) != 0)
            return juce::Result::fail ("cannot be put in place: " + errnoText());
    }

    temporary = juce::File();

    // The rename itself is on disk only once the folder is.
    const auto folder = ::open (target.getParentDirectory().getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

    if (folder >= 0)
    {
        ::fsync (folder);
        ::close (folder);
    }

    return juce::Result::ok();
}

juce::String AtomicOutputFile::getWriteError() const
{
    if (stream != nullptr && stream->getStatus().failed())
        return stream->getStatus().getErrorMessage();

    return "write failed";
}

void AtomicOutputFile::discard()
{
    stream.reset();

    if (temporary != juce::File())
    {
        ::unlink (temporary.getFullPathName().toRawUTF8());
        temporary = juce::File();
    }
}
