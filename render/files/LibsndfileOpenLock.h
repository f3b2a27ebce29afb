#pragma once

#include <mutex>

/** libsndfile keeps the error of a failed open in one global, so opens, for reading and for
    writing, take turns. */
inline std::mutex& libsndfileOpenLock()
{
    static std::mutex lock;
    return lock;
}
