// The `rook` program: one command line, one command, one exit status.

#include <sqlite3.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cli/dispatch.h"
#include "common/records/time.h"
#include "platform/standard_fds.h"

namespace {

// A whole number the variable `name` holds, nothing when unset or not one.
template <typename Number>
std::optional<Number> number_in(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return std::nullopt;
    Number value{};
    const char* end = text + std::strlen(text);
    const auto [at, ec] = std::from_chars(text, end, value);
    if (ec != std::errc() || at != end) return std::nullopt;
    return value;
}

// Test-only: a test that must find the same bytes in what this process
// writes on every run (a spool it shares with other processes of the
// program) fixes the program's clock at ROOK_TEST_FIXED_NOW (UNIX seconds)
// and starts SQLite's random numbers (a log's salts, a temporary file's
// name) from ROOK_TEST_SQLITE_SEED (a nonzero int). Unset, the clock is the
// system's and SQLite seeds itself from the system.
void fix_what_tests_ask() {
    if (const auto now = number_in<std::int64_t>("ROOK_TEST_FIXED_NOW")) rook::fix_clock(*now);
    if (const auto seed = number_in<int>("ROOK_TEST_SQLITE_SEED"); seed && *seed != 0) {
        sqlite3_test_control(SQLITE_TESTCTRL_PRNG_SEED, *seed, static_cast<sqlite3*>(nullptr));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything opens a file: a closed standard descriptor must not
    // become that file's number.
    rook::platform::occupy_closed_standard_fds();
    fix_what_tests_ask();
    return rook::cli::run(std::vector<std::string>(argv, argv + argc));
}
