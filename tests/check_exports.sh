#!/usr/bin/env bash
# The library's dynamic symbol surface: what it needs from the agent and the runtimes, what it
# offers, and its versioned SONAME.
# Usage: check_exports.sh LIBRARY
set -euo pipefail
lib=$1
fail=0

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [[ ! $soname =~ ^libfilewatch\.so\.[0-9]+$ ]]; then
  echo "SONAME is '$soname', not libfilewatch.so.N" >&2
  fail=1
fi

# Only the C and C++ runtimes (and a sanitizer's) are needed: the agent's services come from the
# process that loads the library, never from a library of their own.
while read -r needed; do
  case $needed in
    libc.so.*|libm.so.*|libstdc++.so.*|libgcc_s.so.*|libasan.so.*|libubsan.so.*|libtsan.so.*) ;;
    *) echo "unexpected NEEDED: $needed" >&2; fail=1 ;;
  esac
done < <(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')

# Every undefined symbol is a declaration of host/ or is defined by one of the runtimes the
# library needs (a sanitizer's runtime intercepts some of the C library's functions).
runtime_syms=$(ldd "$lib" | awk '$3 ~ /^\// {print $3} $1 ~ /^\// {print $1}' | sort -u |
  while read -r so; do nm -D --defined-only "$so" | awk '{print $NF}' | sed 's/@.*//'; done | sort -u)
host='^((typeinfo|vtable|VTT) for )?(zul::|CSingleton<|DockerMng|CDockerProcessor|DockerInfo|CMiscUtil|CMonitor|CProcMng|ProcessInfo|IContainerEvent)'
while read -r kind sym; do
  name=${sym%%@*}
  [[ $kind == w ]] && continue  # weak: optional hooks of the toolchain (_ITM_*, __gmon_start__)
  demangled=$(c++filt <<<"$name")
  [[ $demangled =~ $host ]] && continue
  grep -qxF -- "$name" <<<"$runtime_syms" && continue
  echo "undefined symbol neither host/ nor runtime: $demangled ($sym)" >&2
  fail=1
done < <(nm -D --undefined-only "$lib" | awk '{print $(NF-1), $NF}')

# The operations of the library's classes are exported under their own names, the engine's
# fanotify and container entry points included.
defined=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TWVBDRu]$/ {print $3}' | c++filt)
for want in \
  'CFileWatch::Init()' 'CFileWatch::UnInit()' 'CFileWatch::AddFileWatch(CFileWatchEventHandler*' \
  'CFileWatchPrivate::InitFanotifyWatcher()' 'CFileWatchPrivate::InitContainerRule()' \
  'CFileWatchPrivate::StartWatch()' 'CFileWatchPrivate::CheckAllFileNotify(bool)' \
  'CFileWatchEventHandler::OnDirAdd(' 'CFileWatchEventHandler::OnFileChangeByPid(' 'CFileWatch::SetUnboundedTrees(bool)' \
  'vtable for CFileWatchEventHandler' 'typeinfo for CFileWatchEventHandler' \
  'Inotify::Add(InotifyWatch*)' 'Inotify::AddDir(' 'Inotify::GetCapability(InotifyCapability_t)' \
  'InotifyEvent::DumpTypes(unsigned int,' 'InotifyWatch::SetEnabled(bool)' \
  'CFanotify::Init()' 'CFanotify::SetFileNotify(' 'CFanotify::ReloadNofity()' 'CFanotifyDriver::SetFileNotify(' 'CFanotifyHost::' 'CFanotifyContainer::'; do
  if ! grep -qF -- "$want" <<<"$defined"; then
    echo "not exported: $want" >&2
    fail=1
  fi
done

exit $fail
