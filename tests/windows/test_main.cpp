// main() of the GoogleTest programs on Windows, in place of gtest_main.
//
// GoogleTest's Windows port gives every thread that touches its per-thread
// state (a SCOPED_TRACE, an ASSERT_NO_FATAL_FAILURE, a failure) a watcher
// thread that waits for that thread to end. For the main thread that wait
// lasts into the process's exit, and 32-bit Wine now and then faults inside
// ntdll, segfaults or hangs when a process ends while another of its threads
// still runs. So the cases run on a thread of their own, whose watcher ends
// with it, and the process ends only once every other thread has ended: a
// thread the code under test leaves running fails the program by name
// instead of crashing it at random.
#include <gtest/gtest.h>

#include <windows.h>

#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr DWORD Exit_wait_ms = 30000;
constexpr UINT Threads_left_status = 3;

// The other threads of this process that are still running.
std::vector<DWORD> Other_threads()
{
    std::vector<DWORD> ids;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return ids;
    THREADENTRY32 entry {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId() && entry.th32ThreadID != GetCurrentThreadId())
            ids.push_back(entry.th32ThreadID);
    }
    CloseHandle(snapshot);
    return ids;
}

// Last of the exit handlers (registered first): the code under test has run
// its own (a link stopped at exit) and joined its threads by now.
void Wait_for_other_threads()
{
    const ULONGLONG give_up = GetTickCount64() + Exit_wait_ms;
    for (;;) {
        const std::vector<DWORD> ids = Other_threads();
        if (ids.empty()) return;
        const ULONGLONG now = GetTickCount64();
        if (now >= give_up) {
            std::fflush(stdout);
            std::fprintf(stderr, "%u thread(s) still running at exit\n", unsigned(ids.size()));
            std::fflush(stderr);
            TerminateProcess(GetCurrentProcess(), Threads_left_status);
        }
        for (DWORD id : ids) {
            const HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, id);
            if (!thread) continue; // already gone
            const ULONGLONG left = give_up > GetTickCount64() ? give_up - GetTickCount64() : 0;
            WaitForSingleObject(thread, DWORD(left));
            CloseHandle(thread);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::atexit(Wait_for_other_threads);
    testing::InitGoogleTest(&argc, argv);
    int status = 1;
    std::thread cases([&] { status = RUN_ALL_TESTS(); });
    cases.join();
    return status;
}
