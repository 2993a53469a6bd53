#include "common/spool/recovery/scratch.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <system_error>
#include <utility>

#include "platform/file_kind.h"

namespace rook {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = ".recover-";
// mkdtemp's random part.
constexpr std::size_t kRandomChars = 6;
// A removal of left scratch folders holds the lock only while it removes
// them; a repair waits that long at most.
constexpr std::chrono::milliseconds kLockWait{30000};

}  // namespace

bool is_repair_scratch_name(std::string_view name) {
    if (!name.starts_with(kPrefix) || name.size() != kPrefix.size() + kRandomChars) return false;
    return std::all_of(name.begin() + kPrefix.size(), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

Result<RepairScratch> RepairScratch::make(const fs::path& folder) {
    platform::DirLock lock(folder, kLockWait, platform::LockShare::Shared);
    if (!lock.locked()) {
        return err("cannot lock " + folder.string() +
                   " for a scratch folder: " + lock.error().message());
    }
    auto dir = platform::TempDir::create(folder, kPrefix);
    if (!dir) return err(dir.error());
    return RepairScratch(std::move(lock), std::move(dir).value());
}

LeftScratch left_repair_scratch(const fs::path& folder, const std::vector<std::string>& names,
                                bool remove) {
    LeftScratch out;
    if (std::none_of(names.begin(), names.end(),
                     [](const std::string& name) { return is_repair_scratch_name(name); })) {
        return out;
    }
    // Held for the removal too, so no repair makes its folder meanwhile.
    // Under it, a folder a repair ended with since the listing is gone.
    const platform::DirLock lock(folder, std::chrono::milliseconds(0));
    if (!lock.locked()) {
        if (lock.error() != std::errc::operation_would_block) {
            out.error = "cannot lock " + folder.string() + ": " + lock.error().message();
        }
        return out;
    }
    std::vector<fs::path> candidates;
    for (const std::string& name : names) {
        if (!is_repair_scratch_name(name)) continue;
        fs::path path = folder / name;
        if (platform::is_real_directory(path)) candidates.push_back(std::move(path));
    }
    std::sort(candidates.begin(), candidates.end());
    for (fs::path& path : candidates) {
        if (remove) {
            std::error_code ec;
            fs::remove_all(path, ec);  // removes links inside, never their targets
            if (!ec) {
                out.removed.push_back(path);
            } else if (out.error.empty()) {
                out.error = "cannot remove " + path.string() + ": " + ec.message();
            }
        }
        out.found.push_back(std::move(path));
    }
    return out;
}

}  // namespace rook
