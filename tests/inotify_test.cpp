// The inotify instance, its watches and events, against the real kernel.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "inotify/InotifyUtil.h"
#include "tests/support/InotifyExpect.h"
#include "tests/support/TestUtil.h"

namespace {

using testutil::Thrown;

// The kernel's view of an instance: watch descriptor -> event bits of its mask.
std::map<int, uint32_t> KernelMasks(const Inotify& in)
{
    // Watches are listed in the descriptor's fdinfo, one line each beginning with "inotify ". A
    // closed instance has no such file, so the result is then empty.
    std::map<int, uint32_t> masks;
    std::ifstream fdinfo("/proc/self/fdinfo/" + std::to_string(in.GetDescriptor()));
    std::string line;
    while (std::getline(fdinfo, line)) {
        unsigned int wd = 0;  // the kernel writes both in hex
        unsigned int mask = 0;
        const size_t pos = line.find("wd:");
        const size_t mpos = line.find(" mask:");
        // The same file also holds general lines, such as the position and the flags, which are
        // passed over here.
        if (line.rfind("inotify ", 0) != 0 || pos == std::string::npos || mpos == std::string::npos) continue;
        if (sscanf(line.c_str() + pos, "wd:%x", &wd) == 1 && sscanf(line.c_str() + mpos, " mask:%x", &mask) == 1) {
            // The low twelve bits are the events. Cutting off the rest drops flags such as
            // IN_ONESHOT, so the result compares directly with the plain event masks the tests ask
            // for.
            masks[static_cast<int>(wd)] = mask & 0xFFF;
        }
    }
    return masks;
}

// pSrc is compared by address: the instance or the watch that threw, or null when no object was
// involved.
void ExpectError(const InotifyException& e, const std::string& msg, int nErrno, const void* pSrc)
{
    EXPECT_EQ(e.GetMessage(), msg);
    EXPECT_EQ(e.GetErrorNumber(), nErrno) << strerror(e.GetErrorNumber());
    EXPECT_EQ(e.GetSource(), pSrc);
}

// A raw kernel record with its name padded with NULs to nNameLen bytes.
void AppendRecord(std::vector<unsigned char>& buf, int32_t wd, uint32_t mask, const std::string& name = "",
                  uint32_t nNameLen = 0)
{
    inotify_event hdr{};
    hdr.wd = wd;
    hdr.mask = mask;
    // len counts the padding too, as in the kernel's own records. The name "a" with length 16
    // gives a 16-byte header, one letter and 15 NULs, 32 bytes in all; with the default length 0
    // the record is a header alone.
    hdr.len = nNameLen;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&hdr);
    buf.insert(buf.end(), p, p + sizeof(hdr));
    std::vector<unsigned char> namebuf(nNameLen, 0);
    // The copy stops at nNameLen, so a name exactly that long is left without a terminating NUL.
    // TruncatedRecordsAreNeverReadPastTheBuffer uses this.
    std::copy_n(name.begin(), std::min<size_t>(name.size(), nNameLen), namebuf.begin());
    buf.insert(buf.end(), namebuf.begin(), namebuf.end());
}

std::vector<InotifyEvent> TakeAll(Inotify& in)
{
    std::vector<InotifyEvent> events;
    InotifyEvent evt;
    // GetEvent returns false on an empty queue, which ends the loop. It does not read from the
    // kernel, so a test must call WaitForEvents or ParseEventBuffer first.
    while (in.GetEvent(&evt))
        events.push_back(evt);
    return events;
}

// Reads until an event arrives or the timeout passes (the instance is non-blocking).
bool WaitForEvent(Inotify& in)
{
    // The instance must be non-blocking: a blocking read inside the polled function would keep the
    // timeout from being noticed.
    return testutil::WaitFor([&] {
        in.WaitForEvents(false);
        return in.GetEventCount() > 0;
    });
}

class InotifyTest : public ::testing::Test {
protected:
    void SetUp() override { in.SetNonBlock(true); }

    // Adds an enabled watch and returns it (owned by the instance).
    InotifyWatch* Watch(const std::string& path, uint32_t mask = Inotify::kDirWatchMask)
    {
        // The instance takes ownership only when Add succeeds. Tests that expect Add to throw
        // therefore hold their watch in a unique_ptr instead of calling this helper.
        auto* pWatch = new InotifyWatch(path, static_cast<int32_t>(mask), true);
        in.Add(pWatch);
        return pWatch;
    }

    // Members are destroyed in reverse order, so the instance closes before its directory is
    // removed.
    testutil::TempDir dir;
    Inotify in;
};

// ---------------------------------------------------------------------------------------------

TEST_F(InotifyTest, DescriptorIsCloseOnExecFromBirthAndSwitchesBothFlags)
{
    // Checked before any setter is called, so this is the state the constructor left. FD_CLOEXEC
    // belongs to the descriptor and is read with F_GETFD; O_NONBLOCK is a file status flag and
    // needs F_GETFL.
    EXPECT_TRUE(fcntl(in.GetDescriptor(), F_GETFD) & FD_CLOEXEC);
    in.SetCloseOnExec(false);
    EXPECT_FALSE(fcntl(in.GetDescriptor(), F_GETFD) & FD_CLOEXEC);
    in.SetCloseOnExec(true);
    EXPECT_TRUE(fcntl(in.GetDescriptor(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(in.GetDescriptor(), F_GETFL) & O_NONBLOCK);
    in.SetNonBlock(false);
    EXPECT_FALSE(fcntl(in.GetDescriptor(), F_GETFL) & O_NONBLOCK);
}

TEST_F(InotifyTest, AddRegistersInBothMapsAndRemoveUnregistersFromKernel)
{
    InotifyWatch* pWatch = Watch(dir.Path(), IN_CREATE);
    // The number is kept in a variable because Remove deletes the watch, and pWatch must not be
    // used afterwards.
    const int wd = pWatch->GetDescriptor();
    ASSERT_GE(wd, 0);
    EXPECT_EQ(in.FindWatch(wd), pWatch);
    EXPECT_EQ(in.FindWatch(dir.Path()), pWatch);
    EXPECT_EQ(pWatch->GetInotify(), &in);
    EXPECT_EQ(in.GetWatchCount(), 1u);
    EXPECT_EQ(KernelMasks(in), (std::map<int, uint32_t>{{wd, IN_CREATE}}));

    in.Remove(pWatch);
    EXPECT_EQ(in.FindWatch(wd), nullptr);
    EXPECT_EQ(in.FindWatch(dir.Path()), nullptr);
    EXPECT_EQ(in.GetWatchCount(), 0u);
    EXPECT_TRUE(KernelMasks(in).empty());
}

// Many watches added out of path order, some disabled, some removed one by one, one subtree at
// once, one switched off and on again: each lookup, by path and by descriptor, still finds
// exactly the watches that remain, and the kernel holds exactly theirs.
TEST_F(InotifyTest, LookupsFindEveryRemainingWatchAfterMixedAddsAndRemovals)
{
    std::vector<std::string> vecPaths;
    // 37 and 60 share no factor, so (i * 37) % 60 takes every value from 0 to 59 once, in the
    // order 0, 37, 14, 51 and so on.
    for (int i = 0; i < 60; ++i) {
        // Deep paths before shallow ones, and names whose order differs from their creation.
        const std::string strTop = dir / ("t" + std::to_string((i * 37) % 60));
        testutil::MakeDir(strTop);
        testutil::MakeDir(strTop + "/s");
        // The child goes into the list ahead of its parent, so an even index is a "/s" path and
        // the next odd one its parent.
        vecPaths.push_back(strTop + "/s");
        vecPaths.push_back(strTop);
    }
    std::map<std::string, InotifyWatch*> mapLive;
    for (size_t i = 0; i < vecPaths.size(); ++i) {
        // Indexes 3, 10, 17 and so on start disabled: they are found by path but have no kernel
        // watch.
        auto* pWatch = new InotifyWatch(vecPaths[i], Inotify::kDirWatchMask, i % 7 != 3);
        in.Add(pWatch);
        mapLive[vecPaths[i]] = pWatch;
    }
    std::vector<int> vecGoneWds;
    // Every fifth of the 120 watches goes, 24 in all. The descriptor and the map entry are read
    // before Remove, which deletes the watch they come from.
    for (size_t i = 0; i < vecPaths.size(); i += 5) {
        vecGoneWds.push_back(mapLive.at(vecPaths[i])->GetDescriptor());
        in.Remove(mapLive.at(vecPaths[i]));
        mapLive.erase(vecPaths[i]);
    }
    const std::string strTree = dir / "t1";  // t1 and t1/s, not t10..t19
    size_t nInTree = 0;
    for (auto it = mapLive.begin(); it != mapLive.end();) {
        // The slash in the prefix keeps siblings such as t10 out of the tree. The directory t1 was
        // made at i = 13 (481 % 60 = 1), so its watches have indexes 26 and 27; neither is a
        // multiple of 5, and nInTree becomes 2.
        if (it->first == strTree || it->first.rfind(strTree + "/", 0) == 0) {
            ++nInTree;
            // Taken now, because RemoveTree deletes these watches.
            vecGoneWds.push_back(it->second->GetDescriptor());
            it = mapLive.erase(it);
        } else {
            ++it;
        }
    }
    EXPECT_EQ(in.RemoveTree(strTree), nInTree);
    // The first path in map order is t0, index 1, which is enabled and survived the removals. Its
    // old descriptor joins the gone ones: switching it on again must yield a new number, and the
    // old one must lead nowhere.
    InotifyWatch* pToggled = mapLive.begin()->second;
    vecGoneWds.push_back(pToggled->GetDescriptor());
    pToggled->SetEnabled(false);
    pToggled->SetEnabled(true);

    EXPECT_EQ(in.GetWatchCount(), mapLive.size());
    std::map<int, uint32_t> expectedKernel;
    for (const auto& [strPath, pWatch] : mapLive) {
        EXPECT_EQ(in.FindWatch(strPath), pWatch) << strPath;
        // A disabled watch has no descriptor to look up and adds nothing to the kernel's side.
        if (!pWatch->IsEnabled()) continue;
        EXPECT_EQ(in.FindWatch(pWatch->GetDescriptor()), pWatch) << strPath;
        expectedKernel[pWatch->GetDescriptor()] = Inotify::kDirWatchMask & 0xFFF;
    }
    for (const std::string& strPath : vecPaths) {
        if (mapLive.count(strPath) == 0) {
            EXPECT_EQ(in.FindWatch(strPath), nullptr) << strPath;
        }
    }
    for (int nWd : vecGoneWds) {
        // A watch that was disabled when it was removed, such as index 10, left -1 in the list,
        // which is not a descriptor.
        if (nWd != -1) {
            EXPECT_EQ(in.FindWatch(nWd), nullptr) << nWd;
        }
    }
    EXPECT_EQ(KernelMasks(in), expectedKernel);
}

TEST_F(InotifyTest, SamePathStringTwiceIsRefusedAndFirstStays)
{
    InotifyWatch* pFirst = Watch(dir.Path(), IN_CREATE);
    // Add throws and does not take the watch, so the unique_ptr has to free it. The different mask
    // would show in the kernel if the refusal came too late.
    std::unique_ptr<InotifyWatch> pSecond(new InotifyWatch(dir.Path(), IN_MODIFY, true));
    ExpectError(Thrown([&] { in.Add(pSecond.get()); }), "void Inotify::Add(InotifyWatch*): path already watched", EBUSY,
                &in);
    EXPECT_EQ(in.FindWatch(dir.Path()), pFirst);
    EXPECT_EQ(pSecond->GetInotify(), nullptr);
    EXPECT_EQ(KernelMasks(in), (std::map<int, uint32_t>{{pFirst->GetDescriptor(), IN_CREATE}}));
}

// The same directory under another path string: the kernel hands back the first watch's
// descriptor and has replaced its mask; the first watch's mask must be put back.
TEST_F(InotifyTest, CollisionUnderAnotherPathKeepsFirstMaskOnKernel)
{
    ASSERT_EQ(symlink(dir.Path().c_str(), (dir.Path() + "-link").c_str()), 0);
    // The link stands beside the temporary directory, not in it, so it needs its own removal. The
    // guard does this also when an ASSERT leaves the test early.
    struct LinkGuard {
        std::string path;
        ~LinkGuard() { unlink(path.c_str()); }
    } guard{dir.Path() + "-link"};

    InotifyWatch* pFirst = Watch(dir.Path(), IN_CREATE);
    // Three other strings for one directory: a trailing slash, a symbolic link and a trailing dot.
    // None equals the first path, so the check by string passes and the collision appears only
    // when the kernel answers with a known descriptor.
    for (const std::string& other : {dir.Path() + "/", dir.Path() + "-link", dir.Path() + "/."}) {
        SCOPED_TRACE(other);
        std::unique_ptr<InotifyWatch> pOther(new InotifyWatch(other, IN_MODIFY | IN_DELETE, true));
        ExpectError(Thrown([&] { in.Add(pOther.get()); }),
                    "void Inotify::Add(InotifyWatch*): path already watched (but defined another way)", EBUSY, &in);
        // With no recovery the kernel would now hold IN_MODIFY | IN_DELETE for this descriptor,
        // and the first watch would miss its IN_CREATE events.
        EXPECT_EQ(KernelMasks(in), (std::map<int, uint32_t>{{pFirst->GetDescriptor(), IN_CREATE}}));
        EXPECT_EQ(in.GetWatchCount(), 1u);
        EXPECT_EQ(in.FindWatch(other), nullptr);
        EXPECT_EQ(pOther->GetDescriptor(), -1);
    }
}

// The first watch's path no longer leads to its directory, so its mask cannot be put back.
TEST_F(InotifyTest, CollisionWhoseRecoveryFailsReportsTheRecoveryErrno)
{
    testutil::MakeDir(dir / "old");
    Watch(dir / "old", IN_CREATE);
    // A kernel watch follows the directory, not its name. Adding "new" therefore reaches the watch
    // made for "old", and putting the mask back through the path "old" ends in ENOENT.
    ASSERT_EQ(rename((dir / "old").c_str(), (dir / "new").c_str()), 0);
    std::unique_ptr<InotifyWatch> pOther(new InotifyWatch(dir / "new", IN_MODIFY, true));
    ExpectError(Thrown([&] { in.Add(pOther.get()); }),
                "void Inotify::Add(InotifyWatch*): watch collision detected and recovery failed", ENOENT, &in);
    EXPECT_EQ(in.GetWatchCount(), 1u);
    EXPECT_EQ(in.FindWatch(dir / "new"), nullptr);
}

TEST_F(InotifyTest, DisabledWatchIsRegisteredByPathOnlyWithoutKernelWatch)
{
    // A disabled watch is not handed to the kernel, so its path need not exist when it is added.
    auto* pWatch = new InotifyWatch(dir / "does-not-exist", IN_CREATE, false);
    in.Add(pWatch);
    EXPECT_EQ(in.GetWatchCount(), 1u);
    EXPECT_EQ(in.FindWatch(dir / "does-not-exist"), pWatch);
    // Disabled watches report -1 as their descriptor, but must not be found under it.
    EXPECT_EQ(in.FindWatch(-1), nullptr);
    EXPECT_EQ(pWatch->GetDescriptor(), -1);
    EXPECT_TRUE(KernelMasks(in).empty());

    // Enabling asks the kernel; with no such path it fails and the watch stays disabled.
    ExpectError(Thrown([&] { pWatch->SetEnabled(true); }), "void InotifyWatch::SetEnabled(bool): enabling watch failed",
                ENOENT, pWatch);
    EXPECT_FALSE(pWatch->IsEnabled());
    in.Remove(pWatch);
    EXPECT_EQ(in.GetWatchCount(), 0u);
}

TEST_F(InotifyTest, SetEnabledSwitchesTheKernelWatch)
{
    InotifyWatch* pWatch = Watch(dir.Path(), IN_CREATE);
    pWatch->SetEnabled(true);  // the current state: nothing happens
    const int wd = pWatch->GetDescriptor();
    EXPECT_EQ(in.FindWatch(wd), pWatch);

    pWatch->SetEnabled(false);
    EXPECT_EQ(pWatch->GetDescriptor(), -1);
    EXPECT_EQ(in.FindWatch(wd), nullptr);
    EXPECT_EQ(in.FindWatch(dir.Path()), pWatch);
    EXPECT_TRUE(KernelMasks(in).empty());

    // The descriptor is read anew below, because enabling makes a new kernel watch whose number
    // may differ from the first.
    pWatch->SetEnabled(true);
    ASSERT_GE(pWatch->GetDescriptor(), 0);
    EXPECT_EQ(in.FindWatch(pWatch->GetDescriptor()), pWatch);
    EXPECT_EQ(KernelMasks(in), (std::map<int, uint32_t>{{pWatch->GetDescriptor(), IN_CREATE}}));
}

TEST_F(InotifyTest, SetMaskChangesTheKernelMaskOrOnlyStoresWithoutDescriptor)
{
    InotifyWatch* pWatch = Watch(dir.Path(), IN_CREATE);
    pWatch->SetMask(IN_MODIFY | IN_ATTRIB);
    EXPECT_EQ(pWatch->GetMask(), static_cast<uint32_t>(IN_MODIFY | IN_ATTRIB));
    EXPECT_EQ(KernelMasks(in), (std::map<int, uint32_t>{{pWatch->GetDescriptor(), IN_MODIFY | IN_ATTRIB}}));

    // This watch was never added to an instance, so SetMask has no kernel watch to change. The
    // count of one below shows that it did not create one either.
    InotifyWatch unregistered(dir.Path(), IN_CREATE, true);
    unregistered.SetMask(IN_DELETE);
    EXPECT_EQ(unregistered.GetMask(), static_cast<uint32_t>(IN_DELETE));
    EXPECT_EQ(KernelMasks(in).size(), 1u);
}

TEST_F(InotifyTest, SetMaskFailuresLeaveTheStoredMask)
{
    testutil::MakeDir(dir / "a");
    testutil::MakeDir(dir / "b");
    InotifyWatch* pGone = Watch(dir / "a", IN_CREATE);
    // The kernel watch moves along with the directory, but SetMask goes through the stored path,
    // where nothing stands now.
    ASSERT_EQ(rename((dir / "a").c_str(), (dir / "moved").c_str()), 0);
    ExpectError(Thrown([&] { pGone->SetMask(IN_MODIFY); }),
                "void InotifyWatch::SetMask(uint32_t): changing mask failed", ENOENT, pGone);
    EXPECT_EQ(pGone->GetMask(), static_cast<uint32_t>(IN_CREATE));

    // Another directory now stands at the path: the kernel answers with another descriptor.
    ASSERT_EQ(rename((dir / "b").c_str(), (dir / "a").c_str()), 0);
    // The call itself succeeds in the kernel, but for the wrong directory. The mismatch of
    // descriptors is what turns it into EINVAL, and the stored mask must keep matching the watch
    // that still exists.
    ExpectError(Thrown([&] { pGone->SetMask(IN_MODIFY); }),
                "void InotifyWatch::SetMask(uint32_t): changing mask failed", EINVAL, pGone);
    EXPECT_EQ(pGone->GetMask(), static_cast<uint32_t>(IN_CREATE));
    // ... and the kernel keeps no watch of that other directory.
    EXPECT_EQ(KernelMasks(in), (std::map<int, uint32_t>{{pGone->GetDescriptor(), IN_CREATE}}));
}

// The directory that now stands at the path is watched already: its own mask is put back.
TEST_F(InotifyTest, SetMaskReachingAnotherWatchPutsItsMaskBack)
{
    testutil::MakeDir(dir / "a");
    testutil::MakeDir(dir / "b");
    InotifyWatch* pA = Watch(dir / "a", IN_CREATE);
    InotifyWatch* pB = Watch(dir / "b", IN_DELETE);
    ASSERT_EQ(rename((dir / "a").c_str(), (dir / "moved").c_str()), 0);
    ASSERT_EQ(rename((dir / "b").c_str(), (dir / "a").c_str()), 0);
    // The path "a" now leads to the directory pB watches, so the attempt overwrites IN_DELETE with
    // IN_MODIFY there. Simply removing the kernel watch that was reached would end pB's watch; its
    // old mask has to be restored.
    ExpectError(Thrown([&] { pA->SetMask(IN_MODIFY); }), "void InotifyWatch::SetMask(uint32_t): changing mask failed",
                EINVAL, pA);
    EXPECT_EQ(KernelMasks(in),
              (std::map<int, uint32_t>{{pA->GetDescriptor(), IN_CREATE}, {pB->GetDescriptor(), IN_DELETE}}));
}

TEST_F(InotifyTest, EnablingOntoAnotherWatchsDirectoryIsRefusedAndItsMaskKept)
{
    testutil::MakeDir(dir / "d");
    InotifyWatch* pFirst = Watch(dir / "d", IN_CREATE);
    // The trailing slash makes it another string, and being disabled it reaches no kernel call, so
    // Add accepts it. The collision comes out only on enabling.
    auto* pSecond = new InotifyWatch(dir / "d/", IN_MODIFY, false);
    in.Add(pSecond);
    ExpectError(Thrown([&] { pSecond->SetEnabled(true); }),
                "void InotifyWatch::SetEnabled(bool): enabling watch failed", EBUSY, pSecond);
    EXPECT_FALSE(pSecond->IsEnabled());
    EXPECT_EQ(pSecond->GetDescriptor(), -1);
    EXPECT_EQ(in.FindWatch(pFirst->GetDescriptor()), pFirst);
    EXPECT_EQ(KernelMasks(in), (std::map<int, uint32_t>{{pFirst->GetDescriptor(), IN_CREATE}}));
    // Removing the refused one leaves the first's kernel watch alone.
    in.Remove(pSecond);
    // The refused watch must not have kept the shared descriptor, or removing it would have ended
    // the first watch in the kernel.
    EXPECT_EQ(in.FindWatch(pFirst->GetDescriptor()), pFirst);
    EXPECT_EQ(KernelMasks(in), (std::map<int, uint32_t>{{pFirst->GetDescriptor(), IN_CREATE}}));
}

// The kernel ended the watch but its IN_IGNORED has not been read yet.
TEST_F(InotifyTest, KernelCallsOnAnEndedWatchFailAndLeaveItRegistered)
{
    testutil::MakeDir(dir / "d");
    InotifyWatch* pWatch = Watch(dir / "d", IN_CREATE);
    // Deleting the directory ends the kernel watch at once, while the instance learns of it only
    // by reading IN_IGNORED. Until then the watch still counts as enabled, and asking the kernel
    // to remove it gives EINVAL.
    ASSERT_EQ(rmdir((dir / "d").c_str()), 0);
    ExpectError(Thrown([&] { pWatch->SetEnabled(false); }),
                "void InotifyWatch::SetEnabled(bool): disabling watch failed", EINVAL, pWatch);
    EXPECT_TRUE(pWatch->IsEnabled());
    // Because Remove throws, the watch is not deleted and pWatch stays valid for the checks that
    // follow.
    ExpectError(Thrown([&] { in.Remove(pWatch); }), "void Inotify::Remove(InotifyWatch*): removing watch failed",
                EINVAL, &in);
    EXPECT_EQ(in.FindWatch(dir / "d"), pWatch);
    EXPECT_EQ(in.FindWatch(pWatch->GetDescriptor()), pWatch);

    // The IN_IGNORED still arrives; after it the removal succeeds without a kernel call.
    ASSERT_TRUE(WaitForEvent(in));
    std::vector<InotifyEvent> events = TakeAll(in);
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back().IsType(IN_IGNORED));
    // Reading IN_IGNORED has disabled the watch, so there is no kernel watch left to remove.
    in.Remove(pWatch);
    EXPECT_EQ(in.GetWatchCount(), 0u);
}

TEST_F(InotifyTest, IgnoredEventDisablesTheWatchWhichStaysCounted)
{
    testutil::MakeDir(dir / "d");
    InotifyWatch* pWatch = Watch(dir / "d", IN_CREATE);
    const int wd = pWatch->GetDescriptor();
    ASSERT_EQ(rmdir((dir / "d").c_str()), 0);
    // The loop waits for the watch's own state, since disabling happens while the records are
    // read, before the test takes any event.
    ASSERT_TRUE(testutil::WaitFor([&] {
        in.WaitForEvents(false);
        return !pWatch->IsEnabled();
    }));
    std::vector<InotifyEvent> events = TakeAll(in);
    // The mask asks for IN_CREATE alone, so removing the directory reports nothing but the
    // IN_IGNORED, which the kernel sends regardless of the mask.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].IsType(IN_IGNORED));
    EXPECT_EQ(events[0].GetWatch(), pWatch);
    // The record arrived with wd, yet the event answers -1, as its disabled watch now does.
    EXPECT_EQ(events[0].GetDescriptor(), -1);
    EXPECT_EQ(pWatch->GetDescriptor(), -1);
    EXPECT_EQ(in.FindWatch(wd), nullptr);
    EXPECT_EQ(in.GetWatchCount(), 1u);
    // Disabling a watch that is already disabled is an error, not a repeat without effect.
    ExpectError(Thrown([&] { pWatch->__Disable(); }),
                "void InotifyWatch::__Disable(): event cannot occur on disabled watch", EINVAL, pWatch);
    in.Remove(pWatch);
    EXPECT_EQ(in.GetWatchCount(), 0u);
}

TEST_F(InotifyTest, OneShotWatchDeliversItsFirstEventOnly)
{
    InotifyWatch* pWatch = Watch(dir.Path(), IN_CREATE | IN_ONESHOT);
    testutil::WriteFile(dir / "one");
    // The kernel dropped the watch with the first event, so this file is not reported.
    testutil::WriteFile(dir / "two");
    ASSERT_TRUE(WaitForEvent(in));
    // A further read picks up what may have arrived later, such as the IN_IGNORED that follows a
    // one-shot event; the queue must still hold one event.
    in.WaitForEvents(false);
    std::vector<InotifyEvent> events = TakeAll(in);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].GetName(), "one");
    EXPECT_FALSE(pWatch->IsEnabled());
    EXPECT_EQ(in.GetWatchCount(), 1u);
}

// Records for one descriptor after a one-shot event in the same buffer are dropped.
TEST_F(InotifyTest, RecordsAfterAOneShotEventInTheSameReadAreDropped)
{
    InotifyWatch* pWatch = Watch(dir.Path(), IN_CREATE | IN_ONESHOT);
    std::vector<unsigned char> buf;
    // Built by hand because the kernel would not send a second IN_CREATE for a one-shot watch. The
    // first record disables the watch, so the following two, the IN_IGNORED included, no longer
    // find it by descriptor.
    AppendRecord(buf, pWatch->GetDescriptor(), IN_CREATE, "a", 16);
    AppendRecord(buf, pWatch->GetDescriptor(), IN_CREATE, "b", 16);
    AppendRecord(buf, pWatch->GetDescriptor(), IN_IGNORED);
    in.ParseEventBuffer(buf.data(), buf.size());
    std::vector<InotifyEvent> events = TakeAll(in);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].GetName(), "a");
}

TEST_F(InotifyTest, EventsCarryNamesAndFullPaths)
{
    InotifyWatch* pWatch = Watch(dir.Path(), IN_CREATE | IN_ATTRIB);
    testutil::WriteFile(dir / "file.php");
    // The mode is changed on the watched directory itself, which gives a record without a name.
    ASSERT_EQ(chmod(dir.Path().c_str(), 0750), 0);
    // One read may bring the first event alone, so the loop goes on until both are queued.
    ASSERT_TRUE(testutil::WaitFor([&] {
        in.WaitForEvents(false);
        return in.GetEventCount() >= 2;
    }));
    InotifyEvent peeked;
    // Peeking must leave the queue as it is: the count stays 2, and the first event taken
    // afterwards is the one seen here.
    ASSERT_TRUE(in.PeekEvent(&peeked));
    EXPECT_EQ(in.GetEventCount(), 2u);
    std::vector<InotifyEvent> events = TakeAll(in);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(peeked.GetName(), events[0].GetName());
    EXPECT_EQ(events[0].GetName(), "file.php");
    EXPECT_EQ(events[0].GetFName(), dir / "file.php");
    EXPECT_EQ(events[0].GetDescriptor(), pWatch->GetDescriptor());
    // An event about the watched directory itself has no name: the path followed by "/".
    EXPECT_TRUE(events[1].IsType(IN_ATTRIB));
    EXPECT_EQ(events[1].GetName(), "");
    EXPECT_EQ(events[1].GetFName(), dir.Path() + "/");
}

TEST_F(InotifyTest, EmptyNonBlockingReadQueuesNothingAndLeavesTheArgument)
{
    Watch(dir.Path());
    in.WaitForEvents(false);
    EXPECT_EQ(in.GetEventCount(), 0u);
    InotifyEvent evt;
    // The event keeps its default values when nothing is delivered, so a caller has to go by the
    // return value.
    EXPECT_FALSE(in.GetEvent(&evt));
    EXPECT_FALSE(in.PeekEvent(&evt));
    EXPECT_EQ(evt.GetMask(), 0u);
    EXPECT_EQ(evt.GetWatch(), nullptr);
    EXPECT_EQ(evt.GetDescriptor(), -1);
    EXPECT_EQ(evt.GetFName(), "");  // no watch, no path
}

TEST_F(InotifyTest, NullEventPointersThrowEvenOnAnEmptyQueue)
{
    // The pointer is checked before the queue, so the mistake shows up even when there is nothing
    // to deliver.
    ExpectError(Thrown([&] { in.GetEvent(nullptr); }), "bool Inotify::GetEvent(InotifyEvent*): null pointer to event",
                EINVAL, &in);
    ExpectError(Thrown([&] { in.PeekEvent(nullptr); }), "bool Inotify::PeekEvent(InotifyEvent*): null pointer to event",
                EINVAL, &in);
}

TEST_F(InotifyTest, OverflowRecordIsCountedAndNeverQueued)
{
    InotifyWatch* pWatch = Watch(dir.Path());
    std::vector<unsigned char> buf;
    // An overflow record carries descriptor -1 and belongs to no watch, so it has to be recognised
    // before the lookup by descriptor.
    AppendRecord(buf, -1, IN_Q_OVERFLOW);
    AppendRecord(buf, pWatch->GetDescriptor(), IN_CREATE, "kept", 16);
    // No watch has this descriptor, so the record is dropped and the walk goes on to the next one.
    AppendRecord(buf, 9999, IN_CREATE, "no-such-watch", 16);
    AppendRecord(buf, -1, IN_Q_OVERFLOW);
    in.ParseEventBuffer(buf.data(), buf.size());
    std::vector<InotifyEvent> events = TakeAll(in);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].GetName(), "kept");
    EXPECT_EQ(in.GetOverflowCount(), 2u);
}

TEST_F(InotifyTest, RealQueueOverflowIsCountedAndNeverQueued)
{
    const uint32_t nMax = Inotify::GetCapability(IN_CAP_MAX_QUEUED_EVENTS);
    // The number of file operations grows with this limit, so a large setting would make the test
    // slow.
    if (nMax > 20000) GTEST_SKIP() << "max_queued_events is " << nMax << ": too many files to overflow it quickly";
    Watch(dir.Path(), IN_ATTRIB);
    testutil::WriteFile(dir / "f");
    // Alternate two files: the kernel merges an event identical to the last one queued.
    testutil::WriteFile(dir / "g");
    // The loop runs nMax + 1 times. With a limit of 16384 that is 16385 changes: the first 16384
    // fill the queue and the last one finds it full, so the kernel queues its overflow record
    // instead. Setting the same mode again still reports IN_ATTRIB.
    for (uint32_t i = 0; i <= nMax; ++i)
        ASSERT_EQ(chmod((dir / ((i & 1) ? "f" : "g")).c_str(), 0644), 0);
    size_t nQueued = 0;
    // One read need not empty the kernel's queue, so the reads go on until the overflow record,
    // the last in line, has been counted. The bound of 1000 ends the loop if it does not come.
    for (int i = 0; i < 1000 && in.GetOverflowCount() == 0; ++i) {
        in.WaitForEvents(false);
        nQueued += TakeAll(in).size();
    }
    EXPECT_EQ(in.GetOverflowCount(), 1u);
    EXPECT_EQ(nQueued, nMax);
}

// A buffer that ends inside a record (a short read, a fuzzed input) is walked only up to the last
// whole record.
TEST_F(InotifyTest, TruncatedRecordsAreNeverReadPastTheBuffer)
{
    InotifyWatch* pWatch = Watch(dir.Path());
    std::vector<unsigned char> buf;
    AppendRecord(buf, pWatch->GetDescriptor(), IN_CREATE, "whole", 16);
    const size_t nWhole = buf.size();
    AppendRecord(buf, pWatch->GetDescriptor(), IN_CREATE, "cut", 16);
    // Each record takes 32 bytes. A length of 35 ends inside the second header, 48 has that header
    // but none of its name, and 63 lacks the name's last byte.
    for (size_t nLen : {nWhole + 3, nWhole + 16, buf.size() - 1}) {
        // The copy is exactly nLen bytes long, so a read beyond it leaves the vector and a memory
        // checker can see it.
        std::vector<unsigned char> part(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(nLen));
        in.ParseEventBuffer(part.data(), part.size());
        std::vector<InotifyEvent> events = TakeAll(in);
        ASSERT_EQ(events.size(), 1u) << nLen;
        EXPECT_EQ(events[0].GetName(), "whole");
    }
    // A name without a terminating NUL inside its length is cut at the length.
    std::vector<unsigned char> raw;
    AppendRecord(raw, pWatch->GetDescriptor(), IN_CREATE, "abcdefgh", 8);
    in.ParseEventBuffer(raw.data(), raw.size());
    std::vector<InotifyEvent> events = TakeAll(in);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].GetName(), "abcdefgh");
}

// Written by the handler on the reader's thread and read by the test's thread, hence atomic.
std::atomic<int> g_nSignals(0);
void CountSignal(int)
{
    ++g_nSignals;
}

// Whether the thread is blocked in read(2) (its current system call is number 0).
bool InRead(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string nr;
    in >> nr;
    return nr == "0";
}

// A signal interrupting a blocking read: retried on request, else the call returns empty.
TEST_F(InotifyTest, InterruptedBlockingReadIsRetriedOnlyWhenAsked)
{
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_handler = CountSignal;  // no SA_RESTART: the read returns EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    // The fixture made the instance non-blocking, and such a read would return at once instead of
    // waiting for the signal.
    in.SetNonBlock(false);
    Watch(dir.Path(), IN_CREATE);
    // The run without retry comes first and leaves the queue empty, so the count after the second
    // run is that run's alone.
    for (bool bRetry : {false, true}) {
        SCOPED_TRACE(bRetry ? "retry" : "no retry");
        g_nSignals = 0;
        std::atomic<pid_t> tid(0);
        std::atomic<bool> bReturned(false);
        std::thread reader([&] {
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            in.WaitForEvents(bRetry);
            bReturned = true;
        });
        // The signal must not be sent earlier: arriving before the read begins, it would interrupt
        // nothing, and the reader would then block with no event to wake it.
        ASSERT_TRUE(testutil::WaitFor([&] { return tid != 0 && InRead(tid); }));
        // Aimed at the reader's thread, because a signal sent to the whole process could be
        // handled by another thread and leave the read alone.
        pthread_kill(reader.native_handle(), SIGUSR1);
        ASSERT_TRUE(testutil::WaitFor([&] { return g_nSignals == 1; }));
        if (bRetry) {
            // Back in the read, waiting: only an event ends it.
            ASSERT_TRUE(testutil::WaitFor([&] { return bReturned || InRead(tid); }));
            EXPECT_FALSE(bReturned);
            // The file is created for the first time here, so the watch for IN_CREATE reports one
            // event and the retried read returns.
            testutil::WriteFile(dir / "wakes-the-reader");
        }
        ASSERT_TRUE(testutil::WaitFor([&] { return bReturned.load(); }));
        reader.join();
        EXPECT_EQ(in.GetEventCount(), bRetry ? 1u : 0u);
    }
    sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(InotifyTest, EverythingAfterClose)
{
    InotifyWatch* pWatch = Watch(dir.Path(), IN_CREATE);
    testutil::WriteFile(dir / "queued");
    ASSERT_TRUE(WaitForEvent(in));
    // Counted while the instance is still open, so that Close must lower the number by exactly
    // one.
    const int nFds = testutil::CountOpenFds();
    in.Close();
    EXPECT_EQ(testutil::CountOpenFds(), nFds - 1);
    EXPECT_EQ(in.GetDescriptor(), -1);
    EXPECT_EQ(in.GetWatchCount(), 0u);
    in.Close();  // harmless

    // The queued event survives, but no longer leads to its deleted watch.
    InotifyEvent evt;
    ASSERT_TRUE(in.GetEvent(&evt));
    EXPECT_EQ(evt.GetName(), "queued");
    EXPECT_EQ(evt.GetWatch(), nullptr);
    EXPECT_EQ(evt.GetDescriptor(), -1);
    EXPECT_EQ(evt.GetFName(), "");
    (void)pWatch;

    std::unique_ptr<InotifyWatch> pNew(new InotifyWatch(dir.Path(), IN_CREATE, true));
    // The methods that check the descriptor themselves report EBUSY. WaitForEvents, further down,
    // has no such check of its own to report and passes on EBADF from the read.
    ExpectError(Thrown([&] { in.Add(pNew.get()); }), "void Inotify::Add(InotifyWatch*): invalid file descriptor", EBUSY,
                &in);
    ExpectError(Thrown([&] { in.Remove(pNew.get()); }), "void Inotify::Remove(InotifyWatch*): invalid file descriptor",
                EBUSY, &in);
    ExpectError(Thrown([&] { in.SetNonBlock(true); }), "void Inotify::SetNonBlock(bool): invalid file descriptor",
                EBUSY, &in);
    ExpectError(Thrown([&] { in.SetCloseOnExec(true); }), "void Inotify::SetCloseOnExec(bool): invalid file descriptor",
                EBUSY, &in);
    ExpectError(Thrown([&] { in.WaitForEvents(true); }), "void Inotify::WaitForEvents(bool): reading events failed",
                EBADF, &in);
    EXPECT_EQ(in.FindWatch(dir.Path()), nullptr);
}

TEST_F(InotifyTest, RemoveDetachesQueuedEventsOfTheDeletedWatch)
{
    testutil::MakeDir(dir / "a");
    InotifyWatch* pA = Watch(dir / "a", IN_CREATE);
    // Added after "a" was made, so that creation is not among the events. Writing "a/x" is then
    // reported to pA alone and "y" to pTop alone.
    InotifyWatch* pTop = Watch(dir.Path(), IN_CREATE);
    testutil::WriteFile(dir / "a/x");
    testutil::WriteFile(dir / "y");
    // Both events must be in the instance's queue before pA is removed, since the test is about
    // events already queued.
    ASSERT_TRUE(testutil::WaitFor([&] {
        in.WaitForEvents(false);
        return in.GetEventCount() >= 2;
    }));
    in.Remove(pA);
    std::vector<InotifyEvent> events = TakeAll(in);
    ASSERT_EQ(events.size(), 2u);
    for (InotifyEvent& evt : events) {
        if (evt.GetName() == "x") {
            // The event itself survives the removal, but its pointer to the deleted watch must be
            // cleared, or reading its path would use freed memory.
            EXPECT_EQ(evt.GetWatch(), nullptr);
        } else {
            EXPECT_EQ(evt.GetWatch(), pTop);
            EXPECT_EQ(evt.GetFName(), dir / "y");
        }
    }
}

TEST_F(InotifyTest, NullWatchIsRefused)
{
    ExpectError(Thrown([&] { in.Add(static_cast<InotifyWatch*>(nullptr)); }),
                "void Inotify::Add(InotifyWatch*): null pointer to watch", EINVAL, &in);
    ExpectError(Thrown([&] { in.Remove(static_cast<InotifyWatch*>(nullptr)); }),
                "void Inotify::Remove(InotifyWatch*): null pointer to watch", EINVAL, &in);
}

TEST(InotifyInit, FailureToOpenThrowsWithTheKernelErrno)
{
    // In a child: no descriptor left to open.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A limit of 3 allows descriptors 0 to 2, which the standard streams occupy, so opening an
        // instance fails with EMFILE. The child takes the limit to itself, and the test process
        // keeps its own.
        struct rlimit lim = {3, 3};
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(10);
        try {
            Inotify in;
        } catch (const InotifyException& e) {
            if (e.GetMessage() != "Inotify::Inotify(): inotify init failed") _exit(11);
            if (e.GetErrorNumber() != EMFILE) _exit(12);
            // The constructor did not finish, so there is no instance that the exception could
            // name as its source.
            if (e.GetSource() != nullptr) _exit(13);
            _exit(0);
        }
        // Reached when the constructor did not throw. Codes 10 to 14 tell the parent which step
        // went wrong.
        _exit(14);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(InotifyEventType, IsTypeNeedsEveryBitOfANonZeroType)
{
    EXPECT_TRUE(InotifyEvent::IsType(IN_CREATE | IN_ISDIR, IN_CREATE));
    EXPECT_TRUE(InotifyEvent::IsType(IN_CLOSE, IN_CLOSE));
    // IN_CLOSE is 0x18 and IN_CLOSE_WRITE is 0x8: 0x8 & 0x18 gives 0x8, not the whole type, so
    // half of a combined type does not count.
    EXPECT_FALSE(InotifyEvent::IsType(IN_CLOSE_WRITE, IN_CLOSE));
    // Zero needs a rule of its own, because every mask contains all the bits of an empty type.
    EXPECT_FALSE(InotifyEvent::IsType(IN_CREATE, 0));
    EXPECT_FALSE(InotifyEvent::IsType(0, 0));
}

}  // namespace
