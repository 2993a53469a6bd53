#pragma once
// The frames of a SQLite write-ahead log read from its bytes, as SQLite's
// file format defines them: what both the log's check (wal_check) and its
// salvage (wal_salvage) read, and nothing of what either decides.
//
// The log: a 32-byte header (magic, format version, page size, checkpoint
// sequence, two salts, a checksum of the first 24 bytes), then frames of a
// 24-byte header (page number, database size after a commit or 0, the two
// salts, a checksum) and one page. Each checksum runs on from the one
// before it (the header's for the first frame). Frames whose salts differ
// from the header's are left from an earlier use of the file and mean
// nothing.
//
// A log is read where it lies, a frame at a time: a reading holds the
// places of frames (offsets in the log), never their bytes, so a log of
// any length costs the memory of its frame list.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_io.h"
#include "platform/result.h"
#include "platform/unique_fd.h"

namespace rook::sql {

// The bytes of a log: a view of them in memory, or its file, read a piece
// at a time, never whole.
class WalBytes {
  public:
    WalBytes() = default;  // a log with no byte
    explicit WalBytes(std::string_view bytes) : memory_(bytes), size_(bytes.size()) {}
    // The log file `file` (a missing one has no byte), as long as it is
    // now, but no longer than `max_bytes`.
    static Result<WalBytes> open(const std::filesystem::path& file, platform::LastLink links,
                                 std::uint64_t max_bytes = UINT64_MAX);

    std::uint64_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The `n` bytes from `at` on, zeros past the log's end: a view of the
    // bytes in memory, or of `scratch` that they were read into, valid
    // while neither changes.
    std::string_view read(std::uint64_t at, std::size_t n, std::string& scratch) const;
    // Whether a read of the file failed (its bytes then read as zeros).
    bool failed() const { return failed_; }

  private:
    std::string_view memory_;
    platform::UniqueFd file_;
    std::uint64_t size_ = 0;
    mutable bool failed_ = false;
};

namespace wal {

inline constexpr uint32_t kMagic = 0x377f0682;  // the low bit chooses the checksum's byte order
inline constexpr uint32_t kFormatVersion = 3007000;
inline constexpr std::size_t kHeaderBytes = 32;
inline constexpr std::size_t kFrameHeaderBytes = 24;

struct Checksum {
    uint32_t s1 = 0;
    uint32_t s2 = 0;
    bool operator==(const Checksum&) const = default;
};

// SQLite's log checksum: over pairs of 32-bit words (a length that is a
// multiple of 8), each pair added into the running sums.
Checksum add_checksum(Checksum sum, std::string_view bytes, bool big_endian);

// How the frames of a log are read: what its header says, or what a
// damaged header must have said.
struct Shape {
    bool big_endian = true;
    uint32_t page_size = 0;
    uint64_t salts = 0;  // the two salts, as one big-endian number
    Checksum start;      // the header's checksum, where the first frame's runs on from

    std::size_t frame_bytes() const { return kFrameHeaderBytes + page_size; }
};

inline constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
inline constexpr std::size_t kHeader = kUnknown - 1;

struct Frame {
    uint32_t page = 0;
    uint32_t commit_size = 0;  // the database size in pages when it commits, else 0
    uint64_t salts = 0;        // as it stores them
    bool current = false;      // it has the shape's salts (which no checksum covers)
    bool sum_ok = false;       // a page number, and its stored checksum right
    // Its checksum runs on from the one stored in the frame before it: that
    // frame's header was written before this one.
    bool chains = false;
    // Its page number, commit size and page are as written: its checksum is
    // right, or the next frame's checksum runs on from the sum of its bytes
    // (only its own stored checksum is damaged).
    bool intact = false;
    bool verifies = false;  // current and sum_ok: SQLite's recovery takes it
    // It does not verify and its bytes, header and page, are those of an
    // intact frame elsewhere in the log: a copy laid over the frame that
    // was here, whose page number and commit mark say nothing of it.
    bool copy = false;
    std::size_t offset = 0;    // of its page in the log
    std::size_t position = 0;  // its place among the frames of the file, from 0
    Checksum stored;           // the checksum it stores
    // The frame written just before it (its position, or kHeader), as its
    // checksum tells; kUnknown when its checksum runs on from none.
    std::size_t written_after = kUnknown;

    std::size_t head_offset() const { return offset - kFrameHeaderBytes; }
};

// The shape the header gives, when it verifies.
std::optional<Shape> header_shape(const WalBytes& log);

// Every frame of the file read under `shape`, in file order, those left
// from an earlier use of it too; the first `most` of them at most.
std::vector<Frame> scan_frames(const WalBytes& log, const Shape& shape,
                               std::size_t most = static_cast<std::size_t>(-1));
// The frames in use: up to the last one with the shape's salts, or whose
// checksum runs on from a frame in use (its salts damaged); those after it
// are left from an earlier use of the file.
std::vector<Frame> read_frames(const WalBytes& log, const Shape& shape);

// Whether a frame commits a transaction, as far as it can be trusted to
// say so: it names a database size, and its salts are the log's or its
// bytes are as written. A frame with other salts is left from an earlier
// use of the file, or one SQLite appended with zero salts after rewriting
// a page of its transaction in place (their salts and checksums are
// written when the commit completes): it never counts as committing.
bool says_commits(const Frame& frame);

// Whether the log proves that frame `i`, which does not verify, was written
// whole by its writer: its bytes are as written (only its stored checksum
// is damaged), or the next frame's checksum runs on from the checksum it
// stores (its writer went on past it).
bool proven_written(const std::vector<Frame>& frames, std::size_t i);

// The pages a database file of `file_bytes` bytes holds, as SQLite counts
// them: a last page it holds in part counts.
uint64_t file_pages(uint64_t file_bytes, uint32_t page_size);

// The pages a database holds: those of its file, and every page that an
// intact frame of its log writes. A transaction's commit names a database
// size; pages up to it that were never written exist nowhere.
uint64_t pages_held(const std::vector<Frame>& frames, uint64_t file_pages);

}  // namespace wal
}  // namespace rook::sql
