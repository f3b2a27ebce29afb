/*
 * Asks the file system about the folders of report paths, creating and opening nothing.
 */
#include "render/cli/ReportPlace.h"

#include "render/files/PathBytes.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

bool ReportPlace::samePlace (const std::string& a, const std::string& b)
{
    struct stat folderA {}, folderB {};

    if (PathBytes::fileNameOf (a) != PathBytes::fileNameOf (b))
        return false;

    // With either folder unreadable to stat there is no identity to compare, so only identical
    // spellings match.
    if (::stat (PathBytes::folderOf (a).c_str(), &folderA) != 0 || ::stat (PathBytes::folderOf (b).c_str(), &folderB) != 0)
        return a == b;

    // An inode number is unique only within its device, so both must agree; "out/a.png" and
    // "./out/a.png" then match.
    return folderA.st_dev == folderB.st_dev && folderA.st_ino == folderB.st_ino;
}

juce::String ReportPlace::whyNotFolder (const std::string& folder)
{
    struct stat info {};

    // stat follows symbolic links, so a link to a folder passes.
    if (::stat (folder.c_str(), &info) != 0)
        return errno == ENOENT ? juce::String ("no such folder") : juce::String (std::strerror (errno));

    if (! S_ISDIR (info.st_mode))
        return "not a folder";

    if (::access (folder.c_str(), W_OK) != 0)
        return "cannot write in this folder";

    return {};
}
