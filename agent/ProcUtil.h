// What the stand-in agent reads from /proc: mount tables, file system names, pid and mount
// namespaces, and which processes are container init processes.
#pragma once

#include <cstdint>
#include <istream>
#include <list>
#include <string>
#include <vector>

namespace agent {

// The ordinary file systems of a /proc/filesystems table: every block-backed one but the
// read-only image formats, plus the memory and layered ones that hold files worth watching.
std::list<std::string> ParseNormalFs(std::istream& in);

// The pids of the NSpid line of a /proc/PID/status text, outermost namespace first; empty when
// the line is missing or malformed.
std::vector<unsigned int> ParseNSpid(std::istream& in);

// Inode number of /proc/PID/ns/NAME (nPid 0: this process); 0 when it cannot be read.
uint64_t NamespaceInode(unsigned int nPid, const char* pszNamespace);

// A container init: pid 1 of a pid namespace below ours, in a mount namespace other than ours;
// or, for a container that shares our pids, the oldest process of a mount namespace other than
// ours whose root is not ours.
bool IsContainerInit(unsigned int nPid);

// The container init pids now running, in ascending order.
std::list<unsigned int> ListContainerInitPids();

// The target of a symbolic link (also of /proc's links); empty when it cannot be read.
std::string ReadLink(const std::string& strPath);

// The container ID of a process: "pidns:" and the inode of its pid namespace when that differs
// from ours; "mntns:" and the inode of its mount namespace for a process of our pid namespace in a
// mount namespace and under a root of its own; else empty.
std::string ContainerIdOf(unsigned int nPid);

}  // namespace agent
