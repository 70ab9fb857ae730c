// The whole library under concurrent use for a bounded time, built to be run under
// ThreadSanitizer: agent threads register, query and clear directory and proc-file handlers,
// run inotify passes and forced audits; the worker walks and dispatches while a tree is
// created, renamed, replaced and deleted; fanotify events flow while monitor-all mode toggles
// and the host group is reset as the rate limit resets it; container reports and container
// events arrive, from a real container where the process may make one.
//
// A watchdog fails the test when a thread stops making progress (a deadlock). At the end every
// registration that was not cleared is still there and still delivers, and no handler was
// called after it was cleared. The process runs in a private mount namespace, so monitor-all
// marks only its own mounts and nothing it mounts or marks outlives it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/ContainerServices.h"
#include "fanotify/FanotifyHost.h"
#include "filewatch/FileWatch.h"
#include "filewatch/FileWatchEventHandler.h"
#include "filewatch/FileWatchPrivate.h"
#include "tests/support/FakeHost.h"
#include "tests/support/KernelUtil.h"
#include "tests/support/TestUtil.h"

namespace {

// Before main, while the process has a single thread.
const bool g_bPrivateNamespace = testutil::HasCapSysAdmin() && testutil::EnterPrivateMountNamespace();

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

const seconds kDuration(20);
const seconds kStall(15);  // longer than any walk or audit of this tree takes, even under TSan

// One thread's heartbeat.
struct Beat {
    explicit Beat(const char* name) : pszName(name) {}
    const char* pszName;
    std::atomic<uint64_t> nCount{0};
};

// Ends the process when a thread's heartbeat stands still for kStall: a deadlock must fail the
// test, not hang the suite.
class Watchdog {
public:
    explicit Watchdog(std::vector<Beat*> vecBeats) : m_vecBeats(std::move(vecBeats)), m_thread([this] { Run(); }) {}
    ~Watchdog()
    {
        m_bDone = true;
        m_thread.join();
    }

private:
    void Run()
    {
        std::vector<uint64_t> vecLast(m_vecBeats.size(), ~0ull);
        std::vector<steady_clock::time_point> vecSince(m_vecBeats.size(), steady_clock::now());
        while (!m_bDone) {
            std::this_thread::sleep_for(milliseconds(100));
            for (size_t i = 0; i < m_vecBeats.size(); ++i) {
                uint64_t n = m_vecBeats[i]->nCount;
                if (n != vecLast[i]) {
                    vecLast[i] = n;
                    vecSince[i] = steady_clock::now();
                } else if (steady_clock::now() - vecSince[i] > kStall) {
                    fprintf(stderr, "stress: thread \"%s\" made no progress for %lld s: deadlock?\n",
                            m_vecBeats[i]->pszName, static_cast<long long>(kStall.count()));
                    std::_Exit(1);
                }
            }
        }
    }

    std::vector<Beat*> m_vecBeats;
    std::atomic<bool> m_bDone{false};
    std::thread m_thread;
};

std::atomic<uint64_t> g_nLateCalls(0);  // callbacks to a handler after it was cleared

class StressHandler : public CFileWatchEventHandler {
public:
    bool OnDirAdd(const std::string&, bool) override
    {
        Note(std::string());
        return true;
    }
    void OnFileAdd(const std::string& path) override { Note(path); }
    void OnFileModify(const std::string& path) override { Note(path); }
    void AddFileEvent(unsigned int, unsigned long, unsigned int, const std::string& path) override { Note(path); }

    void MarkCleared() { m_bCleared = true; }
    bool Saw(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_strLast == path;
    }
    std::atomic<uint64_t> m_nCalls{0};

private:
    void Note(const std::string& path)
    {
        if (m_bCleared) ++g_nLateCalls;
        ++m_nCalls;
        if (path.empty()) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_strLast = path;
    }
    std::atomic<bool> m_bCleared{false};
    std::mutex m_mutex;
    std::string m_strLast;
};

// Runs body in a loop on its own thread until stopped, beating once per turn; an exception
// ends the test as a failure.
class Worker {
public:
    Worker(const char* name, std::atomic<bool>& bStop, std::function<void(std::mt19937&)> body)
        : m_beat(name), m_thread([this, &bStop, body, name] {
              std::mt19937 rng(std::hash<std::string>()(name));
              try {
                  while (!bStop) {
                      body(rng);
                      ++m_beat.nCount;
                  }
              } catch (const std::exception& e) {
                  fprintf(stderr, "stress: thread \"%s\" threw: %s\n", name, e.what());
                  std::_Exit(1);
              }
          })
    {
    }
    ~Worker() { Join(); }
    void Join()
    {
        if (m_thread.joinable()) m_thread.join();
    }
    Beat* GetBeat() { return &m_beat; }

private:
    Beat m_beat;
    std::thread m_thread;
};

void Pause(int nMs)
{
    std::this_thread::sleep_for(milliseconds(nMs));
}

TEST(Stress, EverythingAtOnceStaysConsistentAndDeadlockFree)
{
    testutil::TempDir dir;
    const int kPersistent = 4;
    std::vector<std::string> vecTrees;
    for (int i = 0; i < kPersistent; ++i) {
        vecTrees.push_back(dir / ("tree" + std::to_string(i)));
        testutil::MakeDir(vecTrees.back());
        testutil::MakeDir(vecTrees.back() + "/static");
    }
    const std::string strSwap = vecTrees[0] + "/swap";  // registered, and replaced by renames
    testutil::MakeDir(strSwap);
    const std::string strData = dir / "data";
    testutil::MakeDir(strData);

    fakehost::FakeSleep sleep(10);  // pauses and cycles at a tenth: more turns in the time
    fakehost::CapturingLog log;
    std::unique_ptr<agent::CContainerServices> pServices;
    if (g_bPrivateNamespace) pServices.reset(new agent::CContainerServices(50));
    CFileWatch watch;
    ASSERT_TRUE(watch.Init());
    CFileWatchPrivate* pEngine = watch.GetPrivate();
    const bool bFanotify = g_bPrivateNamespace && pEngine->InitFanotifyWatcher();
    CFanotifyHost* pHost = bFanotify ? CSingleton<CFanotifyHost>::GetInstance() : nullptr;
    if (bFanotify) {
        pEngine->SetContainerEnable(true);
        pEngine->InitContainerRule();
    }
    // A container writing all the time, so container events flow through the queue.
    std::unique_ptr<testutil::ScriptProcess> pContainer;
    if (bFanotify) {
        pContainer.reset(new testutil::ScriptProcess(
            testutil::ContainerArgs("mount -t tmpfs tmpfs " + strData,
                                    "while true; do echo x > " + strData + "/f; sleep 0.02; done & read a; kill $!")));
    }

    // Registrations that stay for the whole test.
    std::vector<std::unique_ptr<StressHandler>> vecPersistent;
    for (int i = 0; i < kPersistent; ++i) {
        vecPersistent.emplace_back(new StressHandler());
        ASSERT_TRUE(watch.AddFileWatch(vecPersistent.back().get(), vecTrees[i]));
        if (bFanotify) {
            ASSERT_TRUE(watch.AddProcFileWatch(vecPersistent.back().get(), vecTrees[i], 1));
        }
    }
    StressHandler swapHandler;
    ASSERT_TRUE(watch.AddFileWatch(&swapHandler, strSwap));
    StressHandler containerHandler;  // every proc-file path: container events too
    StressHandler listHandler;       // the host driver's list form, used directly
    if (bFanotify) {
        ASSERT_TRUE(pEngine->AddProcFileWatch(&containerHandler, 2u));
    }

    std::atomic<bool> bStop(false);
    std::vector<std::unique_ptr<Worker>> vecWorkers;
    auto spawn = [&](const char* name, std::function<void(std::mt19937&)> body) {
        vecWorkers.emplace_back(new Worker(name, bStop, std::move(body)));
    };

    // Agent threads: handlers registered, queried and cleared (each cleared before it is
    // destroyed), on both sides.
    for (const char* name : {"register-1", "register-2"}) {
        spawn(name, [&](std::mt19937& rng) {
            std::unique_ptr<StressHandler> pHandler(new StressHandler());
            const std::string& strTree = vecTrees[rng() % vecTrees.size()];
            watch.AddFileWatch(pHandler.get(), strTree);
            watch.IsFileWatched(pHandler.get(), strTree);
            watch.IsNotifyNodeLimit();
            if (bFanotify) {
                watch.AddProcFileWatch(pHandler.get(), strTree, static_cast<int>(rng() % 2));
                watch.AddProcFileWatch(pHandler.get(), 1);
                watch.IsFanotifyLimit();
            }
            Pause(static_cast<int>(rng() % 40));
            watch.ClearFileWatch(pHandler.get());
            watch.ClearProcFileWatch(pHandler.get());
            pHandler->MarkCleared();
        });
    }
    spawn("parse", [&](std::mt19937&) {
        watch.ParseEvent();
        Pause(5);
    });
    spawn("audit", [&](std::mt19937&) {
        watch.CheckAllFileNotify(true);
        Pause(100);
    });
    // Files and directories created, written, renamed and deleted under the watched trees.
    spawn("churn", [&](std::mt19937& rng) {
        const std::string strTree = vecTrees[rng() % vecTrees.size()];
        const std::string strDir = strTree + "/d" + std::to_string(rng() % 8);
        mkdir(strDir.c_str(), 0755);
        testutil::WriteFile(strDir + "/f" + std::to_string(rng() % 8), "data");
        testutil::WriteFile(strTree + "/top" + std::to_string(rng() % 8));
        const std::string strMoved = strTree + "/m" + std::to_string(rng() % 8);
        rename(strDir.c_str(), strMoved.c_str());
        if (rng() % 2) testutil::RemoveTree(strMoved);
        unlink((strTree + "/top" + std::to_string(rng() % 8)).c_str());
        Pause(5);
    });
    // The registered directory replaced the way deployments do it.
    spawn("replace", [&](std::mt19937&) {
        const std::string strNew = dir / "swap.new";
        const std::string strOld = dir / "swap.old";
        mkdir(strNew.c_str(), 0755);
        mkdir((strNew + "/sub").c_str(), 0755);
        rename(strSwap.c_str(), strOld.c_str());
        rename(strNew.c_str(), strSwap.c_str());
        testutil::RemoveTree(strOld);
        testutil::WriteFile(strSwap + "/sub/index.php");
        Pause(150);
    });
    if (bFanotify) {
        // One controlling thread for monitor-all mode; switching it off resets the host group.
        spawn("monitor-all", [&](std::mt19937& rng) {
            watch.SetEnableMonitorAll(rng() % 2 == 0);
            Pause(200);
        });
        // A driver user: list-form rules on files, removed and replaced, and the group reset
        // the rate limit makes (SetEnableProcFile(false)) followed by the registration that
        // lifts it.
        spawn("driver", [&](std::mt19937& rng) {
            std::list<stProcFileNode> rules(1);
            rules.front().strPath = vecTrees[rng() % vecTrees.size()] + "/static";
            rules.front().nEventMask = 3;
            int nErrno = 0;
            pHost->SetFileNotify(&listHandler, rules, nErrno, rng() % 2 == 0);
            Pause(50);
            if (rng() % 4 == 0) pHost->SetEnableProcFile(false);
            pHost->IsWorking();
            pHost->IsFanotifyLimit();
            if (rng() % 4 == 0) pHost->RemoveFileNotify(&listHandler);
        });
        spawn("static-writes", [&](std::mt19937& rng) {
            testutil::WriteFile(vecTrees[rng() % vecTrees.size()] + "/static/s" + std::to_string(rng() % 4));
            Pause(2);
        });
        // Container reports of the agent's container manager, for pids that are and are not
        // containers, and container events for them.
        spawn("containers", [&](std::mt19937& rng) {
            const unsigned int nPid = rng() % 2 ? static_cast<unsigned int>(getpid()) : 0x7fff0000u + rng() % 64;
            pEngine->ContainerEventCallBack(nPid);
            pEngine->AddFileEvent(nPid, 0x82u, dir / "queued");
            pEngine->ContainerExitEventCallBack(nPid);
            Pause(10);
        });
    }
    {
        std::vector<Beat*> vecBeats;
        for (auto& pWorker : vecWorkers)
            vecBeats.push_back(pWorker->GetBeat());
        Watchdog watchdog(vecBeats);
        std::this_thread::sleep_for(kDuration);
        bStop = true;
        for (auto& pWorker : vecWorkers)
            pWorker->Join();  // under the watchdog's eye
    }
    std::string strTurns;
    for (auto& pWorker : vecWorkers) {
        strTurns += std::string(" ") + pWorker->GetBeat()->pszName + "=" + std::to_string(pWorker->GetBeat()->nCount);
    }
    uint64_t nDelivered = containerHandler.m_nCalls;
    for (auto& pHandler : vecPersistent)
        nDelivered += pHandler->m_nCalls;
    printf("stress: turns%s; calls to the lasting handlers %llu\n", strTurns.c_str(),
           static_cast<unsigned long long>(nDelivered));
    if (pContainer) {
        pContainer->CloseInput();
        pContainer->Wait();
    }
    EXPECT_EQ(g_nLateCalls, 0u) << "a handler was called after it was cleared";
    EXPECT_EQ(log.CountContaining("pass failed"), 0u);

    // Every registration that was not cleared is still there and still delivers.
    watch.CheckAllFileNotify(true);  // the replaced directory as it stands now
    EXPECT_TRUE(testutil::WaitFor([&] { return watch.IsFileWatched(&swapHandler, strSwap); }));
    for (int i = 0; i < kPersistent; ++i) {
        StressHandler* pHandler = vecPersistent[i].get();
        EXPECT_TRUE(testutil::WaitFor([&] { return watch.IsFileWatched(pHandler, vecTrees[i]); })) << vecTrees[i];
        const std::string strFile = vecTrees[i] + "/static/final.php";
        testutil::WriteFile(strFile);
        EXPECT_TRUE(testutil::WaitFor([&] { return pHandler->Saw(strFile); }, seconds(30))) << strFile;
        if (bFanotify) {
            const std::string strProbe = vecTrees[i] + "/probe";
            pEngine->OnFileEvent(1, 2, strProbe);  // as a host event on the engine's own marks
            EXPECT_TRUE(pHandler->Saw(strProbe)) << "proc-file registration of " << vecTrees[i];
        }
        EXPECT_GT(pHandler->m_nCalls, 0u);
    }
    if (bFanotify) {
        EXPECT_GT(containerHandler.m_nCalls, 0u) << "no proc-file or container event ever arrived";
    }

    for (auto& pHandler : vecPersistent) {
        watch.ClearFileWatch(pHandler.get());
        watch.ClearProcFileWatch(pHandler.get());
    }
    watch.ClearFileWatch(&swapHandler);
    watch.ClearProcFileWatch(&containerHandler);
    if (pHost != nullptr) pHost->RemoveFileNotify(&listHandler);
    if (pServices) pServices->Stop();  // no container report reaches the engine after this
    watch.UnInit();
}

}  // namespace
