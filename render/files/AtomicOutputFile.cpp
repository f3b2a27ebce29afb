/*
 * Writes an output through a temporary file beside its target, so the target's name never shows a
 * half-written file. Callers open(), then fill the temporary through createStream() or copyFrom(),
 * then commit(), which closes it and renames it into place. With a stream descriptor set, commit()
 * instead copies the finished temporary onto that descriptor and removes it. The temporary's path
 * is the shared state: it is set once the file exists and cleared once it is renamed or unlinked,
 * so destroying the object at any point removes only what is still pending.
 */
#include "render/files/AtomicOutputFile.h"

#include "render/files/FileDescriptorInputStream.h"
#include "render/files/Mp4FastStartCopier.h"
#include "render/files/PathBytes.h"
#include "render/files/StandardInputFile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// The writer owns the stream it writes to and deletes it when it finishes the file; this hands it
// a stand-in, so that the real stream can still be checked, synced and closed afterwards.
class AtomicOutputFile::Forwarder : public juce::OutputStream
{
public:
    explicit Forwarder (FileDescriptorOutputStream& targetStream) : target (targetStream) {}

    void flush() override { target.flush(); }
    bool setPosition (juce::int64 position) override { return target.setPosition (position); }
    juce::int64 getPosition() override { return target.getPosition(); }
    bool write (const void* data, size_t numBytes) override { return target.write (data, numBytes); }

private:
    // A reference, not ownership: deleting the forwarder leaves the target open, but the target
    // must outlive it, so no forwarder may be used after discard().
    FileDescriptorOutputStream& target;
};

namespace
{
// The default argument is read at each call, so a caller that makes other system calls first must
// save errno and pass it in, as commit() does.
juce::String errnoText (int cause = errno)
{
    return std::strerror (cause);
}

constexpr size_t suffixLength = 11; // ".tmp-" and six letters

// The longest name the folder takes; NAME_MAX where the system will not say.
size_t longestNameIn (const std::string& folder)
{
    const auto longest = ::pathconf (folder.c_str(), _PC_NAME_MAX);
    // pathconf gives -1 for an error or for no limit. Limits of 11 or less fall back too, which
    // keeps `longest - suffixLength` in open() from wrapping below zero.
    return longest > (long) suffixLength ? (size_t) longest : (size_t) NAME_MAX;
}
} // namespace

AtomicOutputFile::AtomicOutputFile (std::string targetPath, bool replace,
                                    std::shared_ptr<FileDescriptorOutputStream::SystemCalls> callsIn)
    : target (std::move (targetPath)), replaceExisting (replace),
      calls (callsIn != nullptr ? std::move (callsIn) : std::make_shared<FileDescriptorOutputStream::SystemCalls>())
{
}

// The path given here only places and names the temporary: commit() sees the descriptor and
// copies, so nothing is ever renamed to it and the replace flag plays no part.
std::unique_ptr<AtomicOutputFile> AtomicOutputFile::ontoStream (int descriptor, StreamLayout layout,
                                                                std::shared_ptr<FileDescriptorOutputStream::SystemCalls> callsIn)
{
    auto output = std::make_unique<AtomicOutputFile> (StandardInputFile::temporaryFolder() + "/corvane-output", false, std::move (callsIn));
    output->streamDescriptor = descriptor;
    output->streamLayout = layout;
    return output;
}

AtomicOutputFile::~AtomicOutputFile()
{
    discard();
}

// "a.wav" is 5 bytes, so only 16-byte names such as "a.wav.tmp-Ab3xYz" match. The last six
// characters may be anything.
bool AtomicOutputFile::isTemporaryOf (const std::string& fileName, const std::string& targetName)
{
    return fileName.size() == targetName.size() + suffixLength && fileName.compare (0, targetName.size(), targetName) == 0
        && fileName.compare (targetName.size(), 5, ".tmp-") == 0;
}

// Matches by name alone, so it would also take the temporary of an open() already made on the same
// target; it belongs before that call. Names are gathered first and unlinked after the folder is
// closed, because removing entries during readdir may disturb the listing.
void AtomicOutputFile::removeStaleTemporaries (const std::string& targetPath)
{
    const auto folder = PathBytes::folderOf (targetPath);
    const auto name = PathBytes::fileNameOf (targetPath);
    auto* directory = ::opendir (folder.c_str());

    if (directory == nullptr)
        return;

    std::vector<std::string> stale;

    while (const auto* entry = ::readdir (directory))
        if (isTemporaryOf (entry->d_name, name))
            stale.push_back (entry->d_name);

    ::closedir (directory);

    for (const auto& file : stale)
        ::unlink (PathBytes::join (folder, file).c_str());
}

juce::Result AtomicOutputFile::open()
{
    const auto folder = PathBytes::folderOf (target);
    const auto name = PathBytes::fileNameOf (target);

    if (target.empty() || target.back() == '/' || name == "." || name == "..")
        return juce::Result::fail ("names a folder, not a file");

    // The full name is held to the limit because the final rename needs it. With a limit of 255, a
    // 250-byte name passes, and its temporary keeps the first 244 bytes plus the 11 of the suffix.
    const auto longest = longestNameIn (folder);

    if (name.size() > longest)
        return juce::Result::fail ("the name is too long (" + juce::String ((juce::int64) name.size()) + " bytes; the folder takes "
                                   + juce::String ((juce::int64) longest) + ")");

    // The suffix always fits: a long name gives up its end to it.
    const auto stem = target.substr (0, target.size() - name.size()) + name.substr (0, juce::jmin (name.size(), longest - suffixLength));

    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device entropy;
    // sizeof counts the closing null: 62 characters make 63, and less 2 gives 61, the last valid
    // index, since the distribution includes both ends.
    std::uniform_int_distribution<int> pick (0, (int) sizeof (letters) - 2);

    for (int attempt = 0; attempt < 100; ++attempt)
    {
        auto candidate = stem + ".tmp-";

        for (int i = 0; i < 6; ++i)
            candidate += letters[pick (entropy)];

        // Created here, exclusively, with the permissions the umask gives any new file.
        const auto fd = ::open (candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);

        if (fd < 0)
        {
            // Only a name already taken is worth another draw; any other cause would fail again
            // the same way.
            if (errno == EEXIST)
                continue;

            return juce::Result::fail ("cannot create a file in " + PathBytes::toDisplay (folder) + ": " + errnoText());
        }

        // Recorded only after the exclusive create succeeds, so discard() can never unlink a file
        // that something else made.
        temporary = candidate;
        stream = std::make_unique<FileDescriptorOutputStream> (fd, calls);
        return juce::Result::ok();
    }

    return juce::Result::fail ("cannot create a temporary file beside it");
}

bool AtomicOutputFile::copyFrom (int source, juce::String& readError)
{
    jassert (stream != nullptr);
    return stream->copyFrom (source, readError);
}

void AtomicOutputFile::startWriteBack() noexcept
{
    if (stream != nullptr)
        stream->startWriteBack();
}

std::unique_ptr<juce::OutputStream> AtomicOutputFile::createStream()
{
    jassert (stream != nullptr);
    return std::make_unique<Forwarder> (*stream);
}

juce::Result AtomicOutputFile::commit()
{
    jassert (stream != nullptr);

    // Closing comes before the rename so that a write error reported late stops the file from
    // taking the target's name.
    if (const auto closed = stream->close(); closed.failed())
        return juce::Result::fail ("cannot be written: " + closed.getErrorMessage());

    // The temporary is only a staging copy here, so it goes whether or not the copy succeeded.
    if (streamDescriptor >= 0)
    {
        const auto copied = copyOntoStream();
        discard();
        return copied;
    }

    const auto* from = temporary.c_str();
    const auto* to = target.c_str();

    if (replaceExisting)
    {
        // Checked once more at the last moment: a device, FIFO or socket is never replaced.
        if (struct stat existing {}; ::stat (to, &existing) == 0 && ! S_ISREG (existing.st_mode))
            return juce::Result::fail (S_ISDIR (existing.st_mode) ? "is a folder" : "is not a regular file");

        if (std::rename (from, to) != 0)
            return juce::Result::fail ("cannot be put in place: " + errnoText());
    }
    else if (::renameat2 (AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) != 0)
    {
        // Saved because the lstat below may overwrite errno. lstat does not follow links, so even
        // a dangling link at the target counts as existing.
        const auto cause = errno;
        const auto unsupported = cause == EINVAL || cause == ENOSYS;
        struct stat existing {};

        // A file system without the no-replace rename gets the check and rename in two steps.
        if (cause == EEXIST || (unsupported && ::lstat (to, &existing) == 0))
            return juce::Result::fail ("already exists (use --force to overwrite)");

        if (! unsupported)
            return juce::Result::fail ("cannot be put in place: " + errnoText (cause));

        if (std::rename (from, to) != 0)
            return juce::Result::fail ("cannot be put in place: " + errnoText());
    }

    // The name now belongs to the target; clearing it leaves the destructor nothing to unlink.
    temporary.clear();

    // The rename itself is on disk only once the folder is.
    const auto folder = syncFolder ? ::open (PathBytes::folderOf (target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;

    // The file is already in place, so a folder that cannot be opened or synced does not turn the
    // commit into a failure.
    if (folder >= 0)
    {
        ::fsync (folder);
        ::close (folder);
    }

    return juce::Result::ok();
}

juce::Result AtomicOutputFile::copyOntoStream()
{
    const auto file = ::open (temporary.c_str(), O_RDONLY | O_CLOEXEC);

    if (file < 0)
        return juce::Result::fail ("cannot be written: " + errnoText());

    const auto onto = [this] (const char* data, size_t size) { return writeOntoStream (data, size); };
    auto result = juce::Result::ok();

    if (streamLayout == StreamLayout::mp4IndexFirst)
    {
        // A reader of a pipe cannot seek back to an index at the end: it goes first.
        Mp4FastStartCopier copier (file);

        if (const auto read = copier.read(); read.failed())
            result = juce::Result::fail ("cannot be written: " + read.getErrorMessage());
        else
            result = copier.copyOnto (onto);
    }
    else
    {
        // Returning false stops the reading at the first failed write, whose message stays in
        // `result`; only a failed read replaces it.
        const auto read = FileDescriptorInputStream::readBlocks (file, [&] (const char* data, size_t size)
        {
            result = onto (data, size);
            return result.wasOk();
        });

        if (read == FileDescriptorInputStream::Blocks::readFailed)
            result = juce::Result::fail ("cannot be written: " + errnoText());
    }

    ::close (file);
    return result;
}

juce::Result AtomicOutputFile::writeOntoStream (const char* data, size_t size)
{
    const auto cancelled = [this] { return copyCancel != nullptr && copyCancel->load(); };

    // A pipe may take part of a block at a time; a signal ends the wait for a slow reader, which
    // a blocked write would restart.
    for (size_t done = 0; done < size;)
    {
        // Waits in slices of 100 ms, so a cancel is noticed within about that time. Readiness, a
        // hang-up or an interrupted poll ends the loop, and the write below then finds out which.
        for (pollfd ready { streamDescriptor, POLLOUT, 0 }; ! cancelled() && ::poll (&ready, 1, 100) == 0;)
            ready.revents = 0;

        if (cancelled())
            return juce::Result::fail ("interrupted; what was sent is incomplete");

        // Cleared so that a write returning 0 without setting errno is reported as EIO, not as
        // some older error.
        errno = 0;
        const auto written = calls->write (streamDescriptor, data + done, size - done);

        if (written < 0 && errno == EINTR)
            continue;

        // A stream left non-blocking by the program that handed it over is waited for.
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            pollfd waiting { streamDescriptor, POLLOUT, 0 };
            ::poll (&waiting, 1, 100);
            continue;
        }

        // EPIPE gets this far only if SIGPIPE does not end the process first.
        if (written <= 0)
            return juce::Result::fail (errno == EPIPE ? juce::String ("closed early, before the whole file was written")
                                                      : "cannot be written: " + errnoText (errno != 0 ? errno : EIO));

        // If 4096 bytes of a 65536-byte block are taken, the next round offers the remaining 61440
        // from there.
        done += (size_t) written;
    }

    return juce::Result::ok();
}

// A writer using the forwarder learns only that a write returned false; the reason is kept in the
// real stream's status, with a general text when there is none.
juce::String AtomicOutputFile::getWriteError() const
{
    if (stream != nullptr && stream->getStatus().failed())
        return stream->getStatus().getErrorMessage();

    return "write failed";
}

bool AtomicOutputFile::hasWriteFailed() const
{
    return stream != nullptr && stream->getStatus().failed();
}

// Can be called repeatedly: the second call finds no stream and an empty path.
void AtomicOutputFile::discard()
{
    stream.reset();

    if (! temporary.empty())
    {
        ::unlink (temporary.c_str());
        temporary.clear();
    }
}
