// The lines of a /proc/PID/mountinfo table, read by one parser: the engine's mount watch, the
// walk's file-system check, the container driver and the stand-in agent all see the same fields.
// Internal to the library and the stand-in agent.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

// "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw,errors=continue"
struct MountInfoLine {
    uint64_t nMountId = 0;
    uint64_t nParentId = 0;
    unsigned int nMajor = 0;
    unsigned int nMinor = 0;
    std::string strRoot;        // unescaped; not always a path ("net:[4026531840]" for nsfs)
    std::string strMountPoint;  // unescaped, absolute, relative to the reading process's root
    std::string strOptions;
    std::vector<std::string> vecOptionalFields;  // "shared:1", "master:2" ... (maybe none)
    std::string strFsType;
    std::string strSource;  // unescaped; empty on a line that ends after the type
    std::string strSuperOptions;
};

// The kernel writes a blank, tab, new line and backslash in a field as a backslash and three
// octal digits ("\040"); anything else, an incomplete or out-of-range triple included, stays.
std::string UnescapeMountField(const std::string& strField);

// False for a line that is not a mountinfo line: fewer than six fields before the "-"
// separator, no separator or no type after it, an id or a device that is not decimal, or a
// mount point that is not absolute.
bool ParseMountInfoLine(const std::string& strLine, MountInfoLine& line);

// Every line that parses, in the table's order (a later line at the same mount point is a mount
// on top of the earlier one); malformed lines are skipped.
std::vector<MountInfoLine> ParseMountInfo(std::istream& in);
std::vector<MountInfoLine> ParseMountInfo(const std::string& strText);

// The type of the file system on device nMajor:nMinor in this process's mount table
// (/proc/self/mountinfo), "" when none is there. devtmpfs cannot be told from tmpfs by statfs.
std::string FileSystemTypeOfDevice(unsigned int nMajor, unsigned int nMinor);

// The file system types whose trees are the kernel's, not anybody's files: proc, sysfs,
// devtmpfs, devpts, cgroup, cgroup2, debugfs, tracefs, securityfs.
bool IsPseudoFileSystem(const std::string& strType);
