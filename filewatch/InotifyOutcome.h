// What the inotify pass does with one event, decided by its mask alone. Internal to the library.
#pragma once

#include <cstdint>
#include <ostream>

enum class InotifyOutcome {
    kNothing,     // a directory deleted (its IN_IGNORED follows), or no bit the pass acts on
    kDelete,      // a file deleted or moved out: reported only when deletions are asked for
    kRemoveTree,  // a directory moved out: its watches go with it
    kIgnored,     // the kernel ended a watch (directory deleted, file system unmounted)
    kNewDir,      // a directory created in, or moved into, a watched directory
    kAdd,         // a file created
    kModify,      // a file written, closed after writing, or moved in
};

// A mask with several bits: a deletion or move out wins over everything, then IN_IGNORED, then the
// creations and writes.
InotifyOutcome ClassifyInotifyMask(uint32_t uMask);

// The enumerator's own name ("kNewDir"), so that a log line or a failed test says which outcome it
// was; one out of range prints as "InotifyOutcome(N)".
inline std::ostream& operator<<(std::ostream& out, InotifyOutcome outcome)
{
    switch (outcome) {
        case InotifyOutcome::kNothing: return out << "kNothing";
        case InotifyOutcome::kDelete: return out << "kDelete";
        case InotifyOutcome::kRemoveTree: return out << "kRemoveTree";
        case InotifyOutcome::kIgnored: return out << "kIgnored";
        case InotifyOutcome::kNewDir: return out << "kNewDir";
        case InotifyOutcome::kAdd: return out << "kAdd";
        case InotifyOutcome::kModify: return out << "kModify";
    }
    return out << "InotifyOutcome(" << static_cast<int>(outcome) << ")";
}
