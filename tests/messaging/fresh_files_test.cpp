// Several processes meeting registries and spools that do not exist yet:
// each creates or opens them, and none fails for a lock.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>

#include "common/spool/spool.h"
#include "common/transport/registry.h"
#include "support/msg_support.h"
#include "support/test_env.h"

namespace rook::test {
namespace {

class FreshFiles : public TempHomeTest {};

// Processes that start at the same instant and each open the same series of
// new spools and registries: every open succeeds, none meets "database is
// locked" (switching a new file to WAL needs the write lock, which SQLite
// does not wait for by itself).
TEST_F(FreshFiles, SimultaneousProcessesOpenEveryNewFile) {
    constexpr int kProcs = 8;
    constexpr int kFiles = 40;
    struct Shared {
        std::atomic<int> ready;
        std::atomic<bool> go;
        std::atomic<int> failures;
        char first_error[256];
    };
    void* mem =
        ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    auto* shared = new (mem) Shared{};
    std::vector<pid_t> children;
    for (int p = 0; p < kProcs; ++p) {
        const pid_t pid = ::fork();
        if (pid < 0) {
            ADD_FAILURE() << "fork failed";
            break;
        }
        if (pid == 0) {
            ++shared->ready;
            while (!shared->go.load()) {
            }
            for (int k = 0; k < kFiles; ++k) {
                const fs::path rookery = home() / ("r" + std::to_string(k));
                std::string error;
                if (auto reg = open_registry(rookery); !reg) error = reg.error();
                if (auto n = pending_count("p", rookery); !n) error = n.error();
                if (!error.empty() && shared->failures.fetch_add(1) == 0) {
                    std::strncpy(shared->first_error, error.c_str(),
                                 sizeof shared->first_error - 1);
                }
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (int k = 0; k < kFiles; ++k) fs::create_directories(home() / ("r" + std::to_string(k)));
    EXPECT_TRUE(
        wait_until([&] { return shared->ready.load() == static_cast<int>(children.size()); }));
    shared->go = true;
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(shared->failures.load(), 0) << shared->first_error;
    ::munmap(mem, sizeof(Shared));
}

}  // namespace
}  // namespace rook::test
