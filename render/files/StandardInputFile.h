#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>
#include <string>

/** Standard input as a file the renderer opens by its path, as often as its passes need. A regular
    file redirected into it (`< song.wav`) is opened again through /proc/self/fd; anything else (a
    pipe, a socket, a device) is copied first into a temporary file in TMPDIR, which is removed when
    this object goes. */
class StandardInputFile
{
public:
    /** `descriptor` is standard input's (tests hand in a pipe's). nullptr, with `error` set, when it
        is a terminal or cannot be copied; "interrupted" when `cancel` was set while copying. */
    static std::unique_ptr<StandardInputFile> take (int descriptor, const std::atomic<bool>& cancel, juce::String& error);

    ~StandardInputFile();

    /** For the system: the regular file, or the copy. */
    const std::string& getPath() const noexcept { return path; }

    /** True when the input was copied into a temporary file. */
    bool isCopy() const noexcept { return copy; }

    /** The folder copies are made in: TMPDIR, else /tmp. */
    static std::string temporaryFolder();

private:
    StandardInputFile (std::string pathIn, bool copyIn) : path (std::move (pathIn)), copy (copyIn) {}

    const std::string path;
    const bool copy;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StandardInputFile)
};
