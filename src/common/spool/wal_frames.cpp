/*
 * Turns the bytes of a SQLite write-ahead log into a list of judged frames. WalBytes serves byte
 * ranges from memory or an open file and pads with zeros, so the parsers have no error path and a
 * caller asks failed() afterwards. header_shape yields the Shape that scan_frames needs to walk
 * the log, and read_frames cuts the scanned list to the part in use. The functions after it work
 * on the flags that the scan set.
 */
#include "common/spool/wal_frames.h"

#include <algorithm>
#include <cstring>

#include "common/base/big_endian.h"
#include "common/spool/page_size.h"

namespace rook::sql {

namespace fs = std::filesystem;

Result<WalBytes> WalBytes::open(const fs::path& file, platform::LastLink links,
                                std::uint64_t max_bytes) {
    WalBytes log;
    auto fd = platform::open_regular_for_read(file, links);
    if (!fd) {
        if (fd.error() == std::errc::no_such_file_or_directory) return log;
        return err(fd.error().message());
    }
    std::error_code ec;
    const std::uint64_t size = fs::file_size(file, ec);
    if (ec) return err(ec.message());
    log.file_ = std::move(fd).value();
    // Fixed here, so bytes appended to the file later stay out of what this object reads.
    log.size_ = std::min(size, max_bytes);
    return log;
}

std::string_view WalBytes::read(std::uint64_t at, std::size_t n, std::string& scratch) const {
    if (!file_.valid()) {
        // Compared by subtraction because at + n could overflow. With 100 bytes held, 24 bytes
        // from 90 fail the test: 10 are copied and 14 stay zero.
        if (at <= memory_.size() && n <= memory_.size() - at) return memory_.substr(at, n);
        scratch.assign(n, '\0');
        if (at < memory_.size()) {
            const std::string_view held = memory_.substr(at);
            std::memcpy(scratch.data(), held.data(), held.size());
        }
        return scratch;
    }
    scratch.resize(n);
    std::size_t got = 0;
    if (at < size_) {
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - at));
        auto read = platform::read_at(file_.get(), at, scratch.data(), wanted);
        if (read) {
            got = read.value();
        } else {
            failed_ = true;
        }
    }
    // resize keeps bytes of an earlier read into the same scratch, so whatever a short or failed
    // read did not fill must be cleared.
    std::fill(scratch.begin() + static_cast<std::ptrdiff_t>(got), scratch.end(), '\0');
    return scratch;
}

namespace wal {

namespace {

uint32_t le32(std::string_view bytes, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

uint64_t salts_at(std::string_view bytes, std::size_t at) {
    return (uint64_t{be32(bytes, at)} << 32) | be32(bytes, at + 4);
}

}  // namespace

Checksum add_checksum(Checksum sum, std::string_view bytes, bool big_endian) {
    uint32_t s1 = sum.s1;
    uint32_t s2 = sum.s2;
    // The sums wrap at 32 bits. From {0, 0} the words 1, 2, 3, 4 give {1, 3} and then {7, 14}.
    // Bytes after the last whole group of 8 are not summed.
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const uint32_t a = big_endian ? be32(bytes, i) : le32(bytes, i);
        const uint32_t b = big_endian ? be32(bytes, i + 4) : le32(bytes, i + 4);
        s1 += a + s2;
        s2 += b + s1;
    }
    return {s1, s2};
}

std::optional<Shape> header_shape(const WalBytes& log) {
    if (log.size() < kHeaderBytes) return std::nullopt;
    std::string scratch;
    const std::string_view bytes = log.read(0, kHeaderBytes, scratch);
    const uint32_t magic = be32(bytes, 0);
    Shape shape;
    shape.big_endian = (magic & 1) != 0;
    shape.page_size = be32(bytes, 8);
    shape.salts = salts_at(bytes, 16);
    shape.start = {be32(bytes, 24), be32(bytes, 28)};
    // Nothing read above counts until all these tests pass. The sum starts from {0, 0} and covers
    // the salts too.
    if ((magic & ~uint32_t{1}) != kMagic || be32(bytes, 4) != kFormatVersion ||
        !is_valid_page_size(shape.page_size) ||
        add_checksum({}, bytes.substr(0, 24), shape.big_endian) != shape.start) {
        return std::nullopt;
    }
    return shape;
}

std::vector<Frame> scan_frames(const WalBytes& log, const Shape& shape, std::size_t most) {
    std::vector<Frame> frames;
    const std::size_t frame_bytes = shape.frame_bytes();
    // Each frame's checksum runs on from the one stored in the frame before
    // it, so one damaged frame does not hide whether those after it verify.
    // When only that stored checksum is damaged, the next frame runs on from
    // the sum of its bytes instead (the true running checksum).
    Checksum stored_before = shape.start;
    Checksum summed_before = shape.start;
    std::string scratch;
    // A frame cut short by the log's end is left out. With 4096-byte pages a frame takes 4120
    // bytes: the first starts at 32, its page at 56, the second frame at 4152.
    for (std::size_t at = kHeaderBytes; frames.size() < most && at + frame_bytes <= log.size();
         at += frame_bytes) {
        const std::string_view bytes = log.read(at, frame_bytes, scratch);
        Frame frame;
        frame.page = be32(bytes, 0);
        frame.commit_size = be32(bytes, 4);
        frame.salts = salts_at(bytes, 8);
        frame.offset = at + kFrameHeaderBytes;
        frame.current = frame.salts == shape.salts;
        const Checksum mine{be32(bytes, 16), be32(bytes, 20)};
        const std::string_view head = bytes.substr(0, 8);
        const std::string_view data = bytes.substr(kFrameHeaderBytes);
        Checksum summed = add_checksum(add_checksum(stored_before, head, shape.big_endian), data,
                                       shape.big_endian);
        if (frame.page != 0) {
            frame.sum_ok = summed == mine;
            frame.chains = frame.sum_ok;
            // Say frame 4 has a damaged stored checksum but right bytes. Frame 5 then fails
            // against the stored value and matches the sum of frame 4's bytes, which makes frame 5
            // sum_ok and frame 4 intact, while frame 5's chains stays false.
            if (!frame.sum_ok && summed_before != stored_before) {
                const Checksum on_true = add_checksum(
                    add_checksum(summed_before, head, shape.big_endian), data, shape.big_endian);
                if (on_true == mine) {
                    frame.sum_ok = true;
                    summed = on_true;
                    if (!frames.empty() && frames.back().page != 0) frames.back().intact = true;
                }
            }
        }
        frame.intact = frame.sum_ok;
        frame.verifies = frame.current && frame.sum_ok;
        frame.position = frames.size();
        frame.stored = mine;
        if (frame.sum_ok) frame.written_after = frames.empty() ? kHeader : frames.size() - 1;
        stored_before = mine;
        summed_before = summed;
        frames.push_back(frame);
    }
    return frames;
}

std::vector<Frame> read_frames(const WalBytes& log, const Shape& shape) {
    std::vector<Frame> frames = scan_frames(log, shape);
    std::size_t in_use = 0;
    bool follows_in_use = true;  // the frame before is in use (or there is none)
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // A gap does not end the search: for used, unused, used, unused the list keeps three
        // frames, the unused second one included. After an unused frame a right checksum alone is
        // not enough, which keeps out old frames that chain among themselves.
        const bool used = frames[i].current || (follows_in_use && frames[i].sum_ok);
        follows_in_use = used;
        if (used) in_use = i + 1;
    }
    frames.resize(in_use);
    return frames;
}

bool says_commits(const Frame& frame) {
    return frame.commit_size != 0 && (frame.current || frame.intact);
}

bool proven_written(const std::vector<Frame>& frames, std::size_t i) {
    return frames[i].intact || (i + 1 < frames.size() && frames[i + 1].chains);
}

uint64_t file_pages(uint64_t file_bytes, uint32_t page_size) {
    // Rounds up: 4097 bytes at 4096 a page are 2 pages, 0 bytes are none. page_size must not be 0.
    return (file_bytes + page_size - 1) / page_size;
}

uint64_t pages_held(const std::vector<Frame>& frames, uint64_t file_pages) {
    uint64_t held = file_pages;
    for (const auto& frame : frames) {
        // A file of 3 pages and an intact frame for page 7 give 7. Other frames are passed over,
        // since a damaged page number could inflate the count.
        if (frame.intact) held = std::max<uint64_t>(held, frame.page);
    }
    return held;
}

}  // namespace wal
}  // namespace rook::sql
