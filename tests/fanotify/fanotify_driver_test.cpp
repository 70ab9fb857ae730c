// The two proc-file driver singletons. They are never released, so their threads run to the end
// of the process: this binary keeps them apart from the engine suites (whose turn counting they
// would disturb), installs a scripted CPU monitor and a log capture for the whole process, and
// every test takes its handlers out of the drivers before it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include "filewatch/FileWatch.h"
#include "tests/fanotify/FanotifyTestSupport.h"
#include "tests/support/FakeHost.h"

using fanotifytest::RecordingHandler;
using fanotifytest::Rule;
using fanotifytest::RulePaths;
using fanotifytest::ScriptedMonitor;
using fanotifytest::TmpfsMount;

namespace {

// Process-wide on purpose: the driver threads outlive every test.
ScriptedMonitor* const g_pMonitor = new ScriptedMonitor();
// Nothing in these tests clears this log, so a count over it takes in every test the process has
// run so far. A test that expects an exact number of lines must search for text that no earlier
// test can have produced, as ThrowingHandler does with message and path together.
fakehost::CapturingLog* const g_pLog = new fakehost::CapturingLog();

// Asks GetInstance first because NewInstance counts each call in m_nRef. A test can therefore call
// this as often as it likes without raising the count of a driver that already exists, and it gets
// a fresh driver after a release.
template <class T>
T* Driver()
{
    T* pDriver = CSingleton<T>::GetInstance();
    return pDriver != nullptr ? pDriver : CSingleton<T>::NewInstance();
}

uint64_t Now()
{
    return CSingleton<zul::CGetTickClock>::GetInstance()->GetClock();
}

// Takes a handler out of both drivers when the test ends, so that no dangling pointer stays behind.
class Registered : public RecordingHandler {
public:
    // Uses GetInstance and not Driver, so that ending a test never creates a driver that had been
    // released; a null instance simply has nothing to remove. The body runs before the
    // RecordingHandler base is destroyed, so an event that arrives during the removal still finds
    // a whole recorder.
    ~Registered() override
    {
        if (CFanotifyHost* p = CSingleton<CFanotifyHost>::GetInstance()) p->RemoveFileNotify(this);
        if (CFanotifyContainer* p = CSingleton<CFanotifyContainer>::GetInstance()) p->RemoveFileNotify(this);
    }
};

TEST(ProcFileDrivers, NewInstanceReturnsOneObjectAndCountsCalls)
{
    // First in this binary (and alone in its process under ctest): nothing is created yet.
    ASSERT_EQ(CSingleton<CFanotifyHost>::GetInstance(), nullptr);
    ASSERT_EQ(CSingleton<CFanotifyContainer>::GetInstance(), nullptr);
    CFanotifyHost* pHost = CSingleton<CFanotifyHost>::NewInstance();
    ASSERT_NE(pHost, nullptr);
    EXPECT_EQ(CSingleton<CFanotifyHost>::NewInstance(), pHost);
    EXPECT_EQ(CSingleton<CFanotifyHost>::GetInstance(), pHost);
    // The two NewInstance calls above make 2; the GetInstance call between them and this line adds
    // nothing.
    EXPECT_EQ(CSingleton<CFanotifyHost>::m_nRef, 2);
    CFanotifyContainer* pContainer = CSingleton<CFanotifyContainer>::NewInstance();
    EXPECT_EQ(CSingleton<CFanotifyContainer>::NewInstance(), pContainer);
    EXPECT_EQ(CSingleton<CFanotifyContainer>::m_nRef, 2);
    EXPECT_NE(static_cast<void*>(pHost), static_cast<void*>(pContainer));
    // Creating the object does not open it: until Init is called the container driver reports
    // itself as not initialised, which the fixture below relies on to decide whether to call Init.
    EXPECT_FALSE(pContainer->IsInited());
}

TEST(ProcFileDrivers, ReleaseEndsBothThreadsAndClosesTheGroupsAndANewInitMakesThemAnew)
{
    FANOTIFY_REQUIRE_PRIVILEGE();
    // Taken before either Init. If an earlier test in this process has already opened the drivers,
    // their descriptors are part of this number and the release goes below it, which is why the
    // later check asks for at most this many and not for equality.
    const int nFdsBefore = testutil::CountOpenFds();
    ASSERT_TRUE(Driver<CFanotifyHost>()->Init());
    ASSERT_TRUE(Driver<CFanotifyContainer>()->Init());
    // Each driver runs one thread of this name, so two drivers make 2. The count is polled, so a
    // thread that is slow to appear under its name does not fail the test.
    EXPECT_TRUE(testutil::WaitFor([] { return testutil::CountThreadsNamed("Fanotify") == 2; }));
    CFileWatch::ReleaseFanotifyDrivers();
    EXPECT_EQ(CSingleton<CFanotifyHost>::GetInstance(), nullptr);
    EXPECT_EQ(CSingleton<CFanotifyContainer>::GetInstance(), nullptr);
    EXPECT_TRUE(testutil::WaitFor([] { return testutil::CountThreadsNamed("Fanotify") == 0; }));  // joined, gone soon
    EXPECT_LE(testutil::CountOpenFds(), nFdsBefore);
    CFileWatch::ReleaseFanotifyDrivers();  // nothing left: nothing to do

    // The release left no instance, so Driver makes a new one here. Only the host driver is opened
    // again, hence a single thread in the next check.
    ASSERT_TRUE(Driver<CFanotifyHost>()->Init());
    EXPECT_TRUE(testutil::WaitFor([] { return testutil::CountThreadsNamed("Fanotify") == 1; }));
}

// Shared by the tests that need both drivers open. The drivers carry over from one test to the
// next, so SetUp accepts them in either state and empties their inode tables, while the mount and
// the two handlers are new for every test.
class ProcFileDriversKernel : public testing::Test {
protected:
    void SetUp() override
    {
        FANOTIFY_REQUIRE_PRIVILEGE();
        m_mnt = std::make_unique<TmpfsMount>();
        ASSERT_TRUE(m_mnt->Mounted());
        m_pHost = Driver<CFanotifyHost>();
        m_pContainer = Driver<CFanotifyContainer>();
        ASSERT_TRUE(m_pHost->Init());
        if (!m_pContainer->IsInited()) {
            ASSERT_TRUE(m_pContainer->Init());
        }
        // The drivers outlive the tests: start from empty inode tables.
        m_pHost->ClearFileNotifyRules(true);
        m_pContainer->ClearFileNotifyRules(true);
    }

    CFanotifyHost* m_pHost = nullptr;
    CFanotifyContainer* m_pContainer = nullptr;
    std::unique_ptr<TmpfsMount> m_mnt;
    // The handlers are declared after the mount and so are destroyed before it: both are out of
    // the drivers' tables by the time the tmpfs goes away.
    Registered m_hHost;
    Registered m_hContainer;
};

TEST_F(ProcFileDriversKernel, ContainerInitMarksItsEngineAsTheContainerInstance)
{
    EXPECT_TRUE(CFanotifyTestPeer::IsContainerInstance(CFanotifyTestPeer::Engine(*m_pContainer)));
    EXPECT_FALSE(CFanotifyTestPeer::IsContainerInstance(CFanotifyTestPeer::Engine(*m_pHost)));
    EXPECT_TRUE(m_pContainer->IsInited());

    // SetUp has opened both drivers by now, so a repeated Init must report success and leave the
    // number of descriptors as it is.
    const int nFds = testutil::CountOpenFds();
    EXPECT_TRUE(m_pHost->Init());
    EXPECT_TRUE(m_pContainer->Init());
    EXPECT_EQ(testutil::CountOpenFds(), nFds) << "a second Init opened something";

    ASSERT_TRUE(m_pHost->SetFileNotify(&m_hHost, m_mnt->Path(), true, 0));
    ASSERT_TRUE(m_pContainer->SetFileNotify(&m_hContainer, m_mnt->Path(), true, 0));
    const std::string file = *m_mnt / "x";
    testutil::WriteFile(file, "data");
    // One write reaches both engines through their marks on the same mount. The host engine
    // reports the modify bit, 2; the container engine adds its own bit to it, 0x80 + 2 = 0x82.
    EXPECT_TRUE(testutil::WaitFor([&] { return m_hHost.TypesFor(file) == 2 && m_hContainer.TypesFor(file) == 0x82; }))
        << m_hHost.TypesFor(file) << " " << m_hContainer.TypesFor(file);
}

TEST_F(ProcFileDriversKernel, HostIsNotWorkingWhileRateLimitedUntilTheNextListFormCall)
{
    // Trip both engines' rate limits on this thread: stop their threads, fill a window.
    for (CFanotify* pEngine : {&CFanotifyTestPeer::Engine(*m_pHost), &CFanotifyTestPeer::Engine(*m_pContainer)}) {
        // With the engine's thread stopped, this test alone touches the rate counters, so the
        // values set below are the ones CheckRate sees.
        CFanotifyTestPeer::StopThread(*pEngine);
        // Puts the start of the window 30001 ms back. With 1000000 events that is about 33332
        // events a second, far above the limit of 5000. A single CheckRate call need not look at
        // the window, hence up to 100 of them.
        CFanotifyTestPeer::SetLastRateCheckTime(*pEngine, Now() - 30001);
        CFanotifyTestPeer::SetEventCount(*pEngine, 1000000);
        for (int i = 0; i < 100 && !pEngine->IsRateLimit(); ++i)
            pEngine->CheckRate();
        EXPECT_TRUE(pEngine->IsRateLimit());
        ASSERT_TRUE(CFanotifyTestPeer::StartThread(*pEngine));
    }
    // Both engines are limited at this point, but only the host driver answers that it is not
    // working; the container driver keeps saying that it works. The list-form call below lifts the
    // host's limit although it only appends.
    EXPECT_FALSE(m_pHost->IsWorking());
    EXPECT_TRUE(m_pHost->IsFanotifyLimit());
    EXPECT_TRUE(m_pContainer->IsWorking());

    std::list<stProcFileNode> rules{Rule(m_mnt->Path(), 2)};
    int nErrno = 0;
    EXPECT_TRUE(m_pHost->SetFileNotify(&m_hHost, rules, nErrno, true));
    EXPECT_TRUE(m_pHost->IsWorking());
    EXPECT_FALSE(m_pHost->IsFanotifyLimit());
    EXPECT_TRUE(m_pContainer->IsWorking());

    const std::string file = *m_mnt / "after";
    testutil::WriteFile(file, "data");
    EXPECT_TRUE(testutil::WaitFor([&] { return m_hHost.TypesFor(file) == 2; }));
}

// Throws from its first AddFileEvent, then records like any other.
class ThrowsOnce : public RecordingHandler {
public:
    explicit ThrowsOnce(bool bStdException) : m_bStdException(bStdException) {}
    void AddFileEvent(unsigned int nPid, unsigned long nValue, unsigned int nType, const std::string& path) override
    {
        // The exchange lets exactly one call see false, so one event is lost to the exception and
        // every later one goes to the recorder.
        if (!m_bThrown.exchange(true)) {
            if (m_bStdException) throw std::runtime_error("handler boom");
            // An int does not derive from std::exception, so this takes the engine's other path,
            // the one that logs "unknown exception" in place of a message.
            throw 42;
        }
        RecordingHandler::AddFileEvent(nPid, nValue, nType, path);
    }

private:
    const bool m_bStdException;
    std::atomic<bool> m_bThrown{false};
};

struct ThrowCase {
    const char* pszName;
    bool bContainer;
    bool bStdException;
    const char* pszLogged;  // the start of the line the engine writes
};

// GoogleTest finds this overload by argument lookup and prints the case's name in failure messages
// in place of the raw bytes of the struct.
void PrintTo(const ThrowCase& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}

class ThrowingHandler : public ProcFileDriversKernel, public testing::WithParamInterface<ThrowCase> {};

TEST_P(ThrowingHandler, IsLoggedAndEveryLaterEventStillDelivered)
{
    const ThrowCase& c = GetParam();
    ThrowsOnce handler(c.bStdException);
    CFanotify& engine = c.bContainer ? CFanotifyTestPeer::Engine(*m_pContainer) : CFanotifyTestPeer::Engine(*m_pHost);
    // Out of the table while the whole handler still exists, even when an assertion ends the test.
    struct Unregister {
        CFanotify& engine;
        CFileWatchEventHandler* pHandler;
        ~Unregister() { engine.RemoveFileNotify(pHandler); }
    } unregister{engine, &handler};
    // The engine outlives the tests, so its failure counter may already be above zero from an
    // earlier case. Every check below is relative to this value.
    const uint64_t nFailures = engine.GetHandlerFailureCount();
    if (c.bContainer) {
        ASSERT_TRUE(m_pContainer->SetFileNotify(&handler, m_mnt->Path(), true, 0));
    } else {
        ASSERT_TRUE(m_pHost->SetFileNotify(&handler, m_mnt->Path(), true, 0));
    }
    const std::string strFirst = *m_mnt / "first";
    testutil::WriteFile(strFirst, "data");
    ASSERT_TRUE(testutil::WaitFor([&] { return engine.GetHandlerFailureCount() > nFailures; }));
    EXPECT_EQ(g_pLog->CountContaining(std::string(c.pszLogged) + ", path " + strFirst), 1u);
    // The same thread goes on: every later write, to another file each, reaches the handler.
    const int kWrites = 5;
    // Each write goes to a file of its own, so a record of an earlier event cannot satisfy the
    // wait for a later one. If the exception had ended the engine's thread, the first of these
    // waits would run out.
    for (int i = 0; i < kWrites; ++i) {
        const std::string strFile = *m_mnt / ("later" + std::to_string(i));
        testutil::WriteFile(strFile, "data");
        EXPECT_TRUE(testutil::WaitFor([&] { return handler.TypesFor(strFile) != 0; })) << strFile;
    }
    EXPECT_EQ(engine.GetHandlerFailureCount(), nFailures + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, ThrowingHandler,
    testing::Values(ThrowCase{"HostStdException", false, true, "proc_file handler failed:handler boom"},
                    ThrowCase{"HostAnythingElse", false, false, "proc_file handler failed:unknown exception"},
                    ThrowCase{"ContainerStdException", true, true, "proc_file handler failed:handler boom"},
                    ThrowCase{"ContainerAnythingElse", true, false, "proc_file handler failed:unknown exception"}),
    [](const testing::TestParamInfo<ThrowCase>& info) { return info.param.pszName; });

// Every interface operation reaches the engine, through the driver and through IProcFileDriver.
template <class T>
void ExerciseForwarding(T* pDriver, RecordingHandler& handler, const TmpfsMount& mnt)
{
    // The engine is reached directly to look at its tables, while the calls go through the driver
    // and its interface. A forwarding method that did nothing would leave the tables unchanged and
    // fail the next check.
    CFanotify& engine = CFanotifyTestPeer::Engine(*pDriver);
    IProcFileDriver* pInterface = pDriver;
    const std::string dir = mnt / "fw";
    testutil::MakeDir(dir);
    const std::string file = dir + "/f";
    testutil::WriteFile(file);

    std::list<stProcFileNode> rules{Rule(file, 1)};
    int nErrno = 0;
    ASSERT_TRUE(pInterface->SetFileNotify(&handler, rules, nErrno, true));
    // The list-form rule above is entered in the inode table, this single-path rule is not. That
    // gives two rules but one inode entry, and the directory's rule is stored with a closing
    // slash.
    ASSERT_TRUE(pDriver->SetFileNotify(&handler, dir, false, 0));
    EXPECT_TRUE(pDriver->IsFileNotify(&handler));
    EXPECT_EQ(RulePaths(CFanotifyTestPeer::Rules(engine, &handler)), (std::vector<std::string>{file, dir + "/"}));
    EXPECT_EQ(CFanotifyTestPeer::PathNodes(engine).size(), 1u);

    pDriver->RemoveFileNotify(&handler, dir, 0);
    EXPECT_EQ(CFanotifyTestPeer::Rules(engine, &handler).size(), 1u);

    // With false the flush takes marks away but keeps the inode table; clearing by rules, two
    // calls further on, is what removes the entry.
    pInterface->ClearFileNotifyRules(false);
    EXPECT_EQ(CFanotifyTestPeer::PathNodes(engine).size(), 1u);
    pInterface->ReloadNofity();
    pInterface->ClearFileNotify(&handler, rules);
    EXPECT_TRUE(CFanotifyTestPeer::PathNodes(engine).empty());

    ASSERT_TRUE(pInterface->SetFileNotify(&handler, rules, nErrno, false));
    const int nGroup = CFanotifyTestPeer::FanotifyFd(engine);
    // Enabling leaves the group alone. Disabling replaces it, and the new number must differ
    // because the new group is opened while the old one still holds its own. The inode table is
    // emptied with it.
    pInterface->SetEnableProcFile(true);
    EXPECT_EQ(CFanotifyTestPeer::FanotifyFd(engine), nGroup);
    pInterface->SetEnableProcFile(false);
    EXPECT_NE(CFanotifyTestPeer::FanotifyFd(engine), nGroup);
    EXPECT_TRUE(CFanotifyTestPeer::PathNodes(engine).empty());
    // Registers again so that the next clearing call has an entry to remove; without this the
    // empty-table check would pass whatever the call did. Replace mode keeps the handler at one
    // rule.
    ASSERT_TRUE(pInterface->SetFileNotify(&handler, rules, nErrno, false));
    pInterface->ClearFileNotify();
    EXPECT_TRUE(CFanotifyTestPeer::PathNodes(engine).empty());
    ASSERT_TRUE(pInterface->SetFileNotify(&handler, rules, nErrno, false));
    pInterface->ClearFileNotifyRules(true);
    EXPECT_TRUE(CFanotifyTestPeer::PathNodes(engine).empty());

    pInterface->RemoveFileNotify(&handler);
    EXPECT_FALSE(pDriver->IsFileNotify(&handler));
}

TEST_F(ProcFileDriversKernel, HostDriverForwardsEveryOperation)
{
    ExerciseForwarding(m_pHost, m_hHost, *m_mnt);
}

TEST_F(ProcFileDriversKernel, ContainerDriverForwardsEveryOperation)
{
    ExerciseForwarding(m_pContainer, m_hContainer, *m_mnt);
    EXPECT_TRUE(m_pContainer->IsWorking());
}

}  // namespace
