#include "common/transport/wal_check.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/file_io.h"

namespace rook::sql {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHeaderBytes = 32;
constexpr std::size_t kFrameHeaderBytes = 24;
constexpr uint32_t kMagic = 0x377f0682;  // the low bit chooses the checksum's byte order
constexpr uint32_t kFormatVersion = 3007000;
// A log is read whole; one longer than this is judged by its first part.
constexpr std::size_t kMaxLogBytes = std::size_t{256} << 20;

uint32_t be32(std::string_view bytes, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint32_t le32(std::string_view bytes, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

struct Checksum {
    uint32_t s1 = 0;
    uint32_t s2 = 0;
    bool operator==(const Checksum&) const = default;
};

// SQLite's log checksum: over pairs of 32-bit words (a length that is a
// multiple of 8), each pair added into the running sums.
Checksum add_checksum(Checksum sum, std::string_view bytes, bool big_endian) {
    uint32_t s1 = sum.s1;
    uint32_t s2 = sum.s2;
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const uint32_t a = big_endian ? be32(bytes, i) : le32(bytes, i);
        const uint32_t b = big_endian ? be32(bytes, i + 4) : le32(bytes, i + 4);
        s1 += a + s2;
        s2 += b + s1;
    }
    return {s1, s2};
}

struct Frame {
    uint32_t page = 0;
    uint32_t commit_size = 0;  // the database size in pages when it commits, else 0
    bool current = false;      // its salts are the header's
    bool sum_ok = false;       // a page number, and its checksum right
    bool verifies = false;     // current and sum_ok
    bool in_use = false;       // current, or among current frames (its salts damaged)
    std::size_t offset = 0;    // of its page
};

struct Log {
    bool header_ok = false;
    std::size_t page_size = 0;
    std::vector<Frame> frames;  // every whole frame in the file
};

Log parse_log(std::string_view bytes) {
    Log log;
    if (bytes.size() < kHeaderBytes) return log;
    const uint32_t magic = be32(bytes, 0);
    const bool big_endian = (magic & 1) != 0;
    const uint32_t page_size = be32(bytes, 8);
    const Checksum stored{be32(bytes, 24), be32(bytes, 28)};
    log.header_ok = (magic & ~uint32_t{1}) == kMagic && be32(bytes, 4) == kFormatVersion &&
                    page_size >= 512 && page_size <= 65536 &&
                    (page_size & (page_size - 1)) == 0 &&
                    add_checksum({}, bytes.substr(0, 24), big_endian) == stored;
    if (!log.header_ok) return log;
    log.page_size = page_size;
    const std::string_view salts = bytes.substr(16, 8);
    const std::size_t frame_bytes = kFrameHeaderBytes + page_size;
    std::size_t in_use = 0;  // frames up to the last current one
    for (std::size_t at = kHeaderBytes; at + frame_bytes <= bytes.size(); at += frame_bytes) {
        Frame frame;
        frame.page = be32(bytes, at);
        frame.commit_size = be32(bytes, at + 4);
        frame.current = bytes.substr(at + 8, 8) == salts;
        frame.offset = at + kFrameHeaderBytes;
        log.frames.push_back(frame);
        if (frame.current) in_use = log.frames.size();
    }
    // Each frame's checksum runs on from the one stored in the frame before
    // it, so one damaged frame does not hide whether those after it verify.
    // Frames left from an earlier use of the file are not summed.
    Checksum before = stored;
    for (std::size_t i = 0; i < in_use; ++i) {
        Frame& frame = log.frames[i];
        const std::size_t at = frame.offset - kFrameHeaderBytes;
        const Checksum mine{be32(bytes, at + 16), be32(bytes, at + 20)};
        if (frame.page != 0) {
            Checksum sum = add_checksum(before, bytes.substr(at, 8), big_endian);
            sum = add_checksum(sum, bytes.substr(frame.offset, page_size), big_endian);
            frame.sum_ok = sum == mine;
        }
        frame.verifies = frame.current && frame.sum_ok;
        frame.in_use = true;
        before = mine;
    }
    return log;
}

WalVerdict judge(std::string_view bytes) {
    if (bytes.empty()) return {};
    const Log log = parse_log(bytes);
    if (!log.header_ok) {
        // SQLite writes the header together with the first frame; a log
        // too short for a header was never written to.
        if (bytes.size() < kHeaderBytes) return {};
        return {true, "its header does not verify, so every frame in it would be dropped"};
    }
    const auto& frames = log.frames;
    std::size_t first_bad = 0;
    while (first_bad < frames.size() && frames[first_bad].verifies) ++first_bad;
    if (first_bad == frames.size()) return {};
    std::size_t later = 0;
    for (std::size_t i = first_bad + 1; i < frames.size(); ++i) {
        if (frames[i].current) ++later;
    }
    const std::string frame_no = std::to_string(first_bad + 1);
    if (later > 0) {
        return {true, "frame " + frame_no + " does not verify, so it and the " +
                          std::to_string(later) + " frame(s) written after it would be dropped"};
    }
    if (frames[first_bad].current && frames[first_bad].commit_size != 0) {
        return {true, "frame " + frame_no +
                          ", which commits the last transaction, does not verify, so that "
                          "transaction would be dropped"};
    }
    // The end of the frames in use (old frames after them, or frames of a
    // transaction its writer never finished).
    return {};
}

Result<std::string> read_log(const fs::path& file) {
    auto read = platform::read_regular_file(file, kMaxLogBytes, platform::LastLink::Follow,
                                            platform::OverLimit::KeepHead);
    if (!read) {
        if (read.error() == std::errc::no_such_file_or_directory) return std::string();
        return err(read.error().message());
    }
    return std::move(read.value().bytes);
}

}  // namespace

WalVerdict check_wal(const fs::path& db_file) {
    fs::path wal = db_file;
    wal += "-wal";
    std::string before;
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto bytes = read_log(wal);
        if (!bytes) return {};  // unreadable here: SQLite will say so itself
        WalVerdict verdict = judge(bytes.value());
        if (!verdict.damaged) return verdict;
        // Damage stays; a write under way moves on.
        if (attempt > 0 && bytes.value() == before) return verdict;
        before = std::move(bytes).value();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Written to all the while: writers are at work on it, and they trust it.
    return {};
}

Status<> write_wal_salvage(const fs::path& db_file, const fs::path& wal_file,
                           const fs::path& out) {
    auto db = platform::read_regular_file(db_file, platform::kNoSizeLimit,
                                          platform::LastLink::Follow);
    if (!db) return err("cannot read " + db_file.string() + ": " + db.error().message());
    auto wal = read_log(wal_file);
    if (!wal) return err("cannot read " + wal_file.string() + ": " + wal.error());
    std::string image = std::move(db.value().bytes);
    const Log log = parse_log(wal.value());
    const std::string_view bytes = wal.value();
    // The frames of the transaction being read, applied once it commits.
    std::vector<const Frame*> pending;
    for (const auto& frame : log.frames) {
        if (!frame.in_use) continue;
        if (frame.sum_ok) pending.push_back(&frame);
        if (frame.commit_size == 0) continue;
        for (const Frame* f : pending) {
            const std::size_t at = std::size_t{f->page - 1} * log.page_size;
            if (image.size() < at + log.page_size) image.resize(at + log.page_size, '\0');
            image.replace(at, log.page_size, bytes.substr(f->offset, log.page_size));
        }
        pending.clear();
    }
    if (auto w = platform::write_file_nofollow(out, image, platform::WriteMode::Truncate, 0600);
        !w) {
        return err("cannot write " + out.string() + ": " + w.error().message());
    }
    return ok_status();
}

}  // namespace rook::sql
