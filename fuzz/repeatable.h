#pragma once
// What makes a target answer the same for one input on every run and every
// machine, whatever ran before it, and a fixed run of it add the same
// inputs: the program's clock fixed at one instant, one time zone for the
// local time texts, SQLite's random numbers (a log's salts, a temporary
// file's name) from one seed, and the process's addresses the same on every
// start. A target calls `repeatable_start` first in LLVMFuzzerInitialize,
// before it makes any file, and one that runs SQLite calls `reseed_sqlite`
// at the start of every input.
//
// The addresses matter to the fuzzer, not to a verdict: the standard
// library compares addresses as integers (whether two strings overlap), and
// when exploring, libFuzzer takes the values of such comparisons as words
// to put into inputs, so with addresses randomised two runs of one seed
// part ways. The process starts itself again once with address
// randomisation off; where the system refuses that, it runs as it is.
// Addresses still move with the length of the clone's path and of the
// run's arguments, so the fixed run takes no compared values at all
// (scripts/fuzz.sh).

#include <sqlite3.h>
#include <sys/personality.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/records/time.h"

namespace rook::fuzz {

// 2024-06-11 08:00:00 UTC (the early morning of that day in the zone below).
inline constexpr std::int64_t kFixedNow = 1718092800;

// Pacific time as a rule (no zone file needed), in which the program's
// local time texts name their zone (PST, PDT).
inline constexpr const char* kFixedZone = "PST8PDT,M3.2.0,M11.1.0";

// SQLite's generator starts again from this seed.
inline constexpr int kSqliteSeed = 20240611;

inline void reseed_sqlite() {
    sqlite3_test_control(SQLITE_TESTCTRL_PRNG_SEED, kSqliteSeed, static_cast<sqlite3*>(nullptr));
}

// Starts this program again with address randomisation off, unless it
// already runs so; returns only when it does, or cannot. The stack starts
// below the texts of the arguments and the environment, so they are padded
// (ROOK_FUZZ_PAD) to a fixed size and their number to a fixed count
// (ROOK_FUZZ_FILL<n>): a longer variable (a working directory of another
// length), or one more of them, then moves no address.
inline void without_address_randomisation(char** argv) {
    const int persona = ::personality(0xffffffff);
    if (persona == -1 || (persona & ADDR_NO_RANDOMIZE) != 0) return;
    if (::personality(static_cast<unsigned long>(persona) | ADDR_NO_RANDOMIZE) == -1) return;
    constexpr std::size_t kBlock = std::size_t{1} << 16;
    std::size_t used = 0;
    for (char** a = argv; *a != nullptr; ++a) used += std::strlen(*a) + 1;
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        used += std::strlen(*e) + 1;
        env.push_back(*e);
    }
    // The table of the variables' addresses lies below their texts too: it
    // is made as long on every machine (kVariables entries), so that only
    // the number of arguments moves what lies below it.
    constexpr std::size_t kVariables = 512;
    std::vector<std::string> fill;
    for (std::size_t k = env.size() + 1; k < kVariables; ++k) {
        fill.push_back("ROOK_FUZZ_FILL" + std::to_string(k) + "=");
    }
    for (auto& f : fill) {
        used += f.size() + 1;
        env.push_back(f.data());
    }
    std::string pad = "ROOK_FUZZ_PAD=";
    used += pad.size() + 1;
    pad.append(kBlock - used % kBlock, 'x');
    env.push_back(pad.data());
    env.push_back(nullptr);
    ::execve("/proc/self/exe", argv, env.data());
}

// `argv` as LLVMFuzzerInitialize is given it.
inline void repeatable_start(char** argv) {
    without_address_randomisation(argv);
    rook::fix_clock(kFixedNow);
    ::setenv("TZ", kFixedZone, 1);
    ::tzset();
    reseed_sqlite();
}

}  // namespace rook::fuzz
