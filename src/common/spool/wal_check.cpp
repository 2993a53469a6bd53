#include "common/spool/wal_check.h"

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "common/base/big_endian.h"

namespace rook::sql {

namespace fs = std::filesystem;

namespace {

using wal::Frame;

// A log is read a frame at a time; one longer than this is judged by its
// first part.
constexpr std::uint64_t kMaxLogBytes = std::uint64_t{256} << 20;

// A sum of every byte of the log, read a piece at a time: two reads of a
// log that did not change between them agree.
struct LogSum {
    std::uint64_t size = 0;
    wal::Checksum sum;
    bool operator==(const LogSum&) const = default;
};

LogSum log_sum(const WalBytes& log) {
    constexpr std::size_t kPiece = 64 * 1024;
    LogSum out{log.size(), {}};
    std::string scratch;
    for (std::uint64_t at = 0; at < log.size(); at += kPiece) {
        out.sum = wal::add_checksum(out.sum, log.read(at, kPiece, scratch), true);
    }
    return out;
}

// The shape the log's header had when the writer of its first frame wrote
// that frame, where the header verifies but its salts are not those the
// first frame carries, and that frame's checksum runs on from the header
// with the frame's salts in place of its own: a flipped bit of a salt
// together with the matching bit of the checksum leaves a header that
// verifies. A header SQLite writes anew after a checkpoint bears the next
// checkpoint sequence number as well as new salts, so a frame left from
// the log's earlier use never runs on from it that way. Reads the first
// frame only; none where the first frame carries the header's salts or
// runs on from the header as it is.
std::optional<wal::Shape> shape_before_salts_damaged(const WalBytes& log, const wal::Shape& shape) {
    if (log.size() < wal::kHeaderBytes + shape.frame_bytes()) return std::nullopt;
    std::string scratch;
    // The salts alone first: a log in use costs no read of a page.
    const std::string_view head = log.read(wal::kHeaderBytes, wal::kFrameHeaderBytes, scratch);
    if (((uint64_t{be32(head, 8)} << 32) | be32(head, 12)) == shape.salts) return std::nullopt;
    const std::vector<Frame> first = wal::scan_frames(log, shape, 1);
    if (first.empty() || first[0].current || first[0].sum_ok) return std::nullopt;
    std::string header(log.read(0, 24, scratch));
    put_be32(header, 16, static_cast<uint32_t>(first[0].salts >> 32));
    put_be32(header, 20, static_cast<uint32_t>(first[0].salts));
    wal::Shape before = shape;
    before.salts = first[0].salts;
    before.start = wal::add_checksum({}, header, shape.big_endian);
    const std::vector<Frame> again = wal::scan_frames(log, before, 1);
    if (again.empty() || !again[0].verifies) return std::nullopt;
    return before;
}

}  // namespace

WalVerdict judge_wal(const WalBytes& log, uint64_t db_bytes) {
    if (log.empty()) return {};
    const auto shape = wal::header_shape(log);
    if (!shape) {
        // SQLite writes the header together with the first frame; a log
        // too short for a header was never written to.
        if (log.size() < wal::kHeaderBytes) return {};
        return {true, "its header does not verify, so every frame in it would be dropped"};
    }
    // A header whose salts were damaged under a checksum that still
    // verifies: SQLite takes every frame for one left from an earlier use
    // of the log, and so drops every transaction they commit.
    if (const auto before = shape_before_salts_damaged(log, *shape)) {
        const std::vector<Frame> written = wal::read_frames(log, *before);
        for (std::size_t i = 0; i < written.size(); ++i) {
            if (!wal::says_commits(written[i]) || !written[i].intact) continue;
            return {true,
                    "its header's salts are not those of the frames written after it, "
                    "whose checksums run on from the header with their salts, so every "
                    "frame would be dropped, among them frame " +
                        std::to_string(i + 1) + ", which commits a transaction"};
        }
    }
    const std::vector<Frame> frames = wal::read_frames(log, *shape);
    std::size_t first_bad = 0;
    while (first_bad < frames.size() && frames[first_bad].verifies) ++first_bad;
    if (first_bad < frames.size()) {
        const std::string frame_no = std::to_string(first_bad + 1);
        const auto dropped_with = [&](std::size_t commit) {
            return "frame " + frame_no + " does not verify, so it and the " +
                   std::to_string(frames.size() - first_bad - 1) +
                   " frame(s) written after it, among them frame " + std::to_string(commit + 1) +
                   ", which commits a transaction, would be dropped";
        };
        // Proof that a transaction from here on was committed: a frame that
        // commits and verifies, or is intact, after the first that fails; or
        // one that fails and was written whole.
        for (std::size_t i = first_bad; i < frames.size(); ++i) {
            if (!wal::says_commits(frames[i])) continue;
            if (i == first_bad && wal::proven_written(frames, i)) {
                return {true, "frame " + frame_no +
                                  ", which commits a transaction, does not verify, so that "
                                  "transaction would be dropped"};
            }
            if (i > first_bad && (frames[i].intact || wal::proven_written(frames, i))) {
                return {true, dropped_with(i)};
            }
        }
        // A frame that commits and fails with nothing after it to prove it
        // was written whole: damage, or a write cut short by a crash of the
        // machine (its bytes never all reached the disk); the two look the
        // same, and either way that transaction cannot be read.
        for (std::size_t i = first_bad; i < frames.size(); ++i) {
            if (frames[i].verifies || !wal::says_commits(frames[i])) continue;
            return {true, "frame " + std::to_string(i + 1) +
                              ", which commits the log's last transaction, does not verify, so "
                              "that transaction could not be read (a process or machine crash "
                              "while it was being written leaves the same bytes); `rook doctor "
                              "--fix` keeps everything else"};
        }
        // Otherwise the end of a transaction its writer never finished.
    }
    // A commit that names more pages than were ever written: SQLite would
    // take the database to be that long.
    const uint64_t held =
        wal::pages_held(frames, wal::file_pages(db_bytes, shape->page_size));
    for (std::size_t i = 0; i < first_bad; ++i) {
        if (frames[i].commit_size > held) {
            return {true, "frame " + std::to_string(i + 1) +
                              ", which commits a transaction, names a database of " +
                              std::to_string(frames[i].commit_size) + " pages, more than the " +
                              std::to_string(held) + " that the file and the log hold"};
        }
    }
    return {};
}

WalVerdict judge_wal(std::string_view wal, uint64_t db_bytes) {
    return judge_wal(WalBytes(wal), db_bytes);
}

WalVerdict check_wal(const fs::path& db_file) {
    fs::path wal = db_file;
    wal += "-wal";
    LogSum before;
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto log = WalBytes::open(wal, platform::LastLink::Follow, kMaxLogBytes);
        if (!log) return {};  // unreadable here: SQLite will say so itself
        // Taken after the log's length: a checkpoint copies the log's pages
        // into the file before it starts the log over.
        std::error_code ec;
        const uintmax_t db_bytes = fs::file_size(db_file, ec);
        WalVerdict verdict = judge_wal(log.value(), ec ? 0 : db_bytes);
        if (log.value().failed()) return {};
        if (!verdict.damaged) return verdict;
        // Damage stays; a write under way moves on.
        const LogSum now = log_sum(log.value());
        if (attempt > 0 && now == before) return verdict;
        before = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Written to all the while: writers are at work on it, and they trust it.
    return {};
}

std::optional<uint32_t> wal_header_page_size(const WalBytes& wal) {
    const auto shape = wal::header_shape(wal);
    if (!shape) return std::nullopt;
    return shape->page_size;
}

}  // namespace rook::sql
