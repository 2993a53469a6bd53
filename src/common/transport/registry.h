#pragma once
// The agent registry: the SQLite file ".registry" in the rookery that maps a
// listening perch id to the loopback address of its listener and the
// listener's process id. Every operation takes the rookery directory, opens
// its own connection, runs one statement and closes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/spool/sqlite_conn.h"
#include "platform/result.h"

namespace rook {

// One registry row.
struct RegistryRow {
    std::string id;
    std::string address;
    int64_t pid = 0;
    std::string started;
};

// Opens ".registry" in the rookery (WAL, 5000 ms busy time-out) and creates
// the agents table when missing.
Result<sql::Connection> open_registry(const std::filesystem::path& rookery);

// Replaces the row of `id` with the address, this process's id and the
// current local time.
Status<> register_agent(std::string_view id, std::string_view address,
                        const std::filesystem::path& rookery);

// Lookups; every failure (no row, unreadable file, wrong type) is none.
std::optional<std::string> registry_address(std::string_view id,
                                            const std::filesystem::path& rookery);
std::optional<uint32_t> registry_pid(std::string_view id, const std::filesystem::path& rookery);
std::optional<RegistryRow> registry_row(std::string_view id, const std::filesystem::path& rookery);
// The same lookup for a command that only asks (and may be refused): a
// rookery without a registry has no row, and gets no registry by asking.
std::optional<RegistryRow> existing_registry_row(std::string_view id,
                                                 const std::filesystem::path& rookery);

// Every row, ordered by id; a row whose address is not text is left out and
// a pid that is not an integer reads as -1.
Result<std::vector<RegistryRow>> list_registry_rows(const std::filesystem::path& rookery);

// Deletes the row of `id`, whoever registered it. Success when no row exists.
Status<> unregister_agent(std::string_view id, const std::filesystem::path& rookery);

// Deletes the row of `id` only while it still holds `address`, so that a
// listener or sender never removes a newer registration of the same id.
Status<> unregister_agent_at(std::string_view id, std::string_view address,
                             const std::filesystem::path& rookery);

// Deletes each row of `rows` (by id) only while it still holds that row's
// address, all on one connection to the registry: a row that a listener
// wrote anew meanwhile stays. The number of rows deleted, or the first
// failure.
Result<std::size_t> unregister_agents_at(const std::vector<RegistryRow>& rows,
                                         const std::filesystem::path& rookery);

// Registers this process at `address` for `id` again, with the current
// local time, only while the registry holds no row for it (`stale_address`
// none) or still the row at `stale_address`: a row written meanwhile by
// another listener is left alone. Success also when nothing changed.
Status<> reclaim_agent_row(std::string_view id, const std::optional<std::string>& stale_address,
                           std::string_view address, const std::filesystem::path& rookery);

// Puts a previously read row back unless some row for its id exists now.
Status<> restore_agent_row(const RegistryRow& row, const std::filesystem::path& rookery);

}  // namespace rook
