#include "common/spool/recovery/wal_salvage.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "common/base/big_endian.h"
#include "common/spool/recovery/db_image.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"

namespace rook::sql {

namespace fs = std::filesystem;

namespace {

using wal::add_checksum;
using wal::Checksum;
using wal::Frame;
using wal::kFrameHeaderBytes;
using wal::kHeader;
using wal::kUnknown;
using wal::pages_held;
using wal::says_commits;
using wal::Shape;

// How many frames from the log's start are read to tell its byte order and
// page size when the header cannot: enough to outlast a few damaged frames,
// few enough that a long log is not read whole for every shape tried.
constexpr std::size_t kFirstFrames = 64;

// The log's order, as its checksums tell it. Each frame's checksum runs on
// from the one stored in the frame its writer wrote just before it (the
// header's for the first), and a commit frame ends a transaction. So a
// frame that verifies where it lies is proven in its place; one whose
// checksum runs on from a frame elsewhere was written right after that one
// (it was moved); one that repeats an intact frame byte for byte is a copy
// laid over the frame that was there; one whose checksum runs on from no
// frame is lost (its page is a hole). The rules below put the frames back
// in their writer's order from that, each answering one damage. Where a
// rule places a frame that nothing but a guess places (neither its
// checksum nor the place it lies in), the order is not proven: the
// salvage says so (WalSalvage::order_guessed), and the frames as they lie
// are another order the log may have had (WalUse::AsTheyLie).

// The failing frames (a page number, the log's salts, no checksum that
// runs on from the frame before): those a move could have made.
std::vector<std::size_t> failing_frames(const std::vector<Frame>& frames) {
    std::vector<std::size_t> failing;
    for (const Frame& frame : frames) {
        if (!frame.sum_ok && frame.page != 0 && frame.current) failing.push_back(frame.position);
    }
    return failing;
}

// Rule: a copy says nothing of where it was written. Answers a frame copied
// over another: a failing frame that repeats another frame of the log byte
// for byte (its stored checksum too) was laid over the frame that was
// there, and the frame it repeats is still in its own place. Two copies of
// frames written one after the other chain to each other, so a copy is
// never taken as moved, nor as the frame another ran on from. The copies
// among `failing`, ascending.
std::vector<std::size_t> laid_over(const std::vector<Frame>& frames,
                                   const std::vector<std::size_t>& failing, const WalBytes& log,
                                   const Shape& shape) {
    const std::size_t frame_bytes = shape.frame_bytes();
    std::string scratch;
    std::string other_scratch;
    std::multimap<std::pair<uint32_t, uint32_t>, std::size_t> by_sum;
    for (const Frame& frame : frames) {
        by_sum.emplace(std::pair{frame.stored.s1, frame.stored.s2}, frame.position);
    }
    std::vector<std::size_t> copies;
    for (std::size_t f : failing) {
        const std::string_view whole = log.read(frames[f].head_offset(), frame_bytes, scratch);
        const auto [from, to] = by_sum.equal_range({frames[f].stored.s1, frames[f].stored.s2});
        if (std::any_of(from, to, [&](const auto& other) {
                return other.second != f && log.read(frames[other.second].head_offset(),
                                                     frame_bytes, other_scratch) == whole;
            })) {
            copies.push_back(f);
        }
    }
    return copies;
}

// Rule: a copy of a header says nothing of where it was written either.
// Answers a frame copied over another whose page was then damaged: it no
// longer repeats its original byte for byte, yet its header (page, commit
// mark, salts and stored checksum) still repeats that of a frame that
// verifies where it lies. That frame, proven in its place, is the one its
// stored checksum belongs to; the failing repeat is never the frame another
// ran on from. The failing frames among `failing` whose header so repeats
// that of a frame that verifies where it lies, ascending.
std::vector<std::size_t> header_repeats(const std::vector<Frame>& frames,
                                        const std::vector<std::size_t>& failing,
                                        const WalBytes& log) {
    std::string scratch;
    std::string other_scratch;
    std::multimap<std::pair<uint32_t, uint32_t>, std::size_t> placed;
    for (const Frame& frame : frames) {
        if (frame.sum_ok) placed.emplace(std::pair{frame.stored.s1, frame.stored.s2}, frame.position);
    }
    std::vector<std::size_t> repeats;
    for (std::size_t f : failing) {
        const auto [from, to] = placed.equal_range({frames[f].stored.s1, frames[f].stored.s2});
        if (from == to) continue;
        const std::string_view head = log.read(frames[f].head_offset(), kFrameHeaderBytes, scratch);
        if (std::any_of(from, to, [&](const auto& other) {
                return log.read(frames[other.second].head_offset(), kFrameHeaderBytes,
                                other_scratch) == head;
            })) {
            repeats.push_back(f);
        }
    }
    return repeats;
}

// Rule: a moved frame is intact after the frame its writer wrote before it.
// Answers frames moved within the log (two swapped, say): for each failing
// frame that is no copy, the frame its checksum runs on from is looked for
// among the header and the frames next to the failing ones (where a moved
// frame left or took a place), copies and repeats of a placed frame's
// header (header_repeats) left out; its `written_after` is set to the one
// found. Whether one was found.
bool link_moved(std::vector<Frame>& frames, std::vector<std::size_t> failing,
                const std::vector<std::size_t>& copies, const WalBytes& log, const Shape& shape) {
    const auto is_copy = [&](std::size_t f) {
        return std::binary_search(copies.begin(), copies.end(), f);
    };
    const std::vector<std::size_t> repeats = header_repeats(frames, failing, log);
    const auto runs_from_none = [&](std::size_t f) {
        return is_copy(f) || std::binary_search(repeats.begin(), repeats.end(), f);
    };
    std::vector<std::size_t> candidates = {kHeader};
    for (std::size_t f : failing) {
        if (f > 0 && !runs_from_none(f - 1)) candidates.push_back(f - 1);
        if (!runs_from_none(f)) candidates.push_back(f);
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    std::erase_if(failing, is_copy);
    const std::size_t frame_bytes = shape.frame_bytes();
    std::string scratch;
    bool moved = false;
    for (std::size_t g : failing) {
        Frame& frame = frames[g];
        const std::string_view whole = log.read(frame.head_offset(), frame_bytes, scratch);
        const std::string_view head = whole.substr(0, 8);
        const std::string_view data = whole.substr(kFrameHeaderBytes);
        for (std::size_t c : candidates) {
            if (c == g || c == (g == 0 ? kHeader : g - 1)) continue;  // tried already
            const Checksum start = c == kHeader ? shape.start : frames[c].stored;
            if (add_checksum(add_checksum(start, head, shape.big_endian), data, shape.big_endian) ==
                frame.stored) {
                frame.written_after = c;
                moved = true;
                break;
            }
        }
    }
    return moved;
}

// Rule: a frame that runs on from a copy was written right after the
// copy's original. Answers a frame moved (swapped away from its place) to
// right after a copy of the frame its writer wrote before it: its checksum
// runs on from the one the copy stores, so it verifies where it lies, yet a
// copy says nothing of where it was written and is never the frame another
// ran on from. The frame is taken as written right after the original, the
// one frame the copy repeats that is no copy itself; not where that frame
// has a frame written right after it already, nor where the frame is itself
// a repeat of another (two copies of frames written one after the other
// chain to each other). Whether a frame was so linked.
bool link_after_originals(std::vector<Frame>& frames, const std::vector<std::size_t>& copies,
                          const WalBytes& log, const Shape& shape) {
    const std::size_t frame_bytes = shape.frame_bytes();
    std::string scratch;
    std::string other_scratch;
    const auto is_copy = [&](std::size_t f) {
        return std::binary_search(copies.begin(), copies.end(), f);
    };
    // The frames other than `f` that repeat it byte for byte.
    const auto repeats_of = [&](std::size_t f) {
        std::vector<std::size_t> out;
        for (const Frame& other : frames) {
            if (other.position == f || other.stored != frames[f].stored) continue;
            if (log.read(other.head_offset(), frame_bytes, other_scratch) ==
                log.read(frames[f].head_offset(), frame_bytes, scratch)) {
                out.push_back(other.position);
            }
        }
        return out;
    };
    bool linked = false;
    for (std::size_t c : copies) {
        const std::size_t g = c + 1;
        if (g >= frames.size() || frames[g].written_after != c || !repeats_of(g).empty()) {
            continue;
        }
        std::vector<std::size_t> originals = repeats_of(c);
        std::erase_if(originals, is_copy);
        if (originals.size() != 1) continue;
        const std::size_t original = originals.front();
        if (std::any_of(frames.begin(), frames.end(),
                        [&](const Frame& f) { return f.written_after == original; })) {
            continue;
        }
        frames[g].written_after = original;
        linked = true;
    }
    return linked;
}

// The chain the links make: each frame (or kHeader) → the frame written
// right after it; none when two frames claim the same one (no one chain:
// the log is then left as it lies).
std::optional<std::map<std::size_t, std::size_t>> one_chain(const std::vector<Frame>& frames) {
    std::map<std::size_t, std::size_t> next;
    for (const Frame& frame : frames) {
        if (frame.written_after == kUnknown) continue;
        if (!next.emplace(frame.written_after, frame.position).second) return std::nullopt;
    }
    return next;
}

// The places the frames are walked in: frame → place, and place → frame.
struct Places {
    std::vector<std::size_t> at_slot;
    std::vector<std::size_t> slot_of;
};

// Rule: a lost frame that another was written right after, away from its
// own place, moved before it was damaged. Answers a swap in which one of
// the two frames was damaged too: it lies where the frame before that one
// lies, and the frame found there (moved in, or lost) where it lay, as two
// swapped frames do. Not where the frame found there verifies in place, is
// lost too with a frame written right after it (either may be the one that
// moved) unless that frame lies right after the first one and is proven
// in its place there (the frame after it runs on from it): the one found
// there was then written where the first one lies, so the two swapped
// places; or is the damaged original of a whole copy that a checksum
// places (the copy stands for it there, see ChainWalk::same_frame). So
// too, with the same exceptions, a frame written right after the header or
// after a frame a checksum places where it lies, away from the place after
// it: it lies there, and the frame found there where it lay.
Places swap_lost_movers(const std::vector<Frame>& frames,
                        const std::map<std::size_t, std::size_t>& next, const WalBytes& log) {
    const std::size_t n = frames.size();
    Places places{std::vector<std::size_t>(n), std::vector<std::size_t>(n)};
    for (std::size_t i = 0; i < n; ++i) places.at_slot[i] = places.slot_of[i] = i;
    std::vector<bool> swapped(n, false);
    std::string scratch;
    std::string other_scratch;
    // Whether frame `s` holds the header of a frame that a checksum places.
    const auto copy_placed = [&](std::size_t s) {
        const std::string_view head = log.read(frames[s].head_offset(), kFrameHeaderBytes, scratch);
        return std::any_of(frames.begin(), frames.end(), [&](const Frame& other) {
            return other.position != s && other.written_after != kUnknown &&
                   log.read(other.head_offset(), kFrameHeaderBytes, other_scratch) == head;
        });
    };
    for (const auto& [before, after] : next) {
        if (after == 0) continue;
        // The frame that moved, and the place it was written in: a lost
        // frame right before the one written after it; else the frame
        // written after the header, or after a frame a checksum places,
        // right after that one.
        const bool lost = before != kHeader && frames[before].written_after == kUnknown;
        // A frame placed by its checksum where it lies, right after the one
        // before it: only then is the place after it known.
        const bool in_place =
            before == kHeader || frames[before].written_after == (before == 0 ? kHeader : before - 1);
        const std::size_t f = lost ? before : after;
        const std::size_t s = lost ? after - 1 : before == kHeader ? 0 : before + 1;
        if (f == s || s >= n || (!lost && !in_place) || swapped[f] ||
            swapped[s] || frames[s].written_after == (s == 0 ? kHeader : s - 1) ||
            (frames[s].written_after == kUnknown && next.count(s) != 0 &&
             !(lost && next.at(s) == f + 1 && f + 2 < n &&
               frames[f + 2].written_after == f + 1)) ||
            copy_placed(s)) {
            continue;
        }
        std::swap(places.at_slot[f], places.at_slot[s]);
        places.slot_of[places.at_slot[f]] = f;
        places.slot_of[places.at_slot[s]] = s;
        swapped[f] = swapped[s] = true;
    }
    return places;
}

// The walk of the chain from the header on, which takes each frame once.
// Where the chain breaks (a lost frame, which stays where it was written),
// the frame in the file right after the last one taken comes next when
// nothing shows it was moved there, else the first such frame not yet
// taken in file order, else the first frame not yet taken (file order
// being that of the places above).
class ChainWalk {
  public:
    ChainWalk(std::vector<Frame>& frames, const std::map<std::size_t, std::size_t>& next,
              Places places, const WalBytes& log)
        : frames_(frames),
          next_(next),
          places_(std::move(places)),
          log_(log),
          n_(frames.size()),
          taken_(frames.size(), false) {}

    // The frames in the chain's order.
    std::vector<Frame> run() {
        std::vector<Frame> ordered;
        ordered.reserve(n_);
        std::size_t at = kHeader;
        while (ordered.size() < n_) {
            std::size_t before = at;  // the place in the log of the frame taken last
            const auto found = next_.find(at);
            const std::size_t after = file_next(at);
            // The place the frame taken now stands for, when it is another's.
            std::optional<std::size_t> stands_for;
            if (found != next_.end() && !taken_[found->second]) {
                at = found->second;
                if (same_frame(at, after)) {
                    frames_[after].copy = true;
                    stands_for = after;
                }
            } else if (after < n_ && unplaced(after) && moved_away(after)) {
                comes_before_.emplace(next_.at(after), after);
                taken_[after] = true;
                continue;
            } else if (after < n_ && (unplaced(after) || follows_taken(after))) {
                at = after;
            } else {
                while (scan_unplaced_ < n_ && !unplaced(places_.at_slot[scan_unplaced_])) {
                    ++scan_unplaced_;
                }
                while (taken_[places_.at_slot[scan_]]) ++scan_;
                at = places_.at_slot[scan_unplaced_ < n_ ? scan_unplaced_ : scan_];
            }
            taken_[at] = true;
            if (const auto moved_here = comes_before_.find(at); moved_here != comes_before_.end()) {
                ordered.push_back(frames_[moved_here->second]);
                before = moved_here->second;
            }
            Frame frame = frames_[at];
            if (frame.written_after != kUnknown && !frame.sum_ok) {
                frame.sum_ok = true;  // moved, its bytes as written
                frame.intact = true;
            }
            if (frame.written_after != kUnknown) frame.chains = frame.written_after == before;
            ordered.push_back(frame);
            if (stands_for) at = *stands_for;
        }
        return ordered;
    }

  private:
    // The frame in the file right after frame `f`, in the places above (n
    // past the last).
    std::size_t file_next(std::size_t f) const {
        const std::size_t slot = f == kHeader ? 0 : places_.slot_of[f] + 1;
        return slot < n_ ? places_.at_slot[slot] : n_;
    }
    bool unplaced(std::size_t f) const {
        return !taken_[f] && frames_[f].written_after == kUnknown;
    }
    // Rule: a damaged frame moved away is taken where it was written.
    // Answers a frame moved to a far place and damaged there: the failing
    // frame `f`, reached in its place, runs on from none (its page damaged
    // too), the frame after it does not run on from it, and the frame that
    // does is followed by one that runs on from that one in turn. Taken in
    // its place, it would pull that run of frames to it, before every frame
    // between; it is taken right before the frame that runs on from it.
    bool moved_away(std::size_t f) const {
        const auto link = next_.find(f);
        if (link == next_.end() || frames_[f].sum_ok || frames_[f].written_after != kUnknown) {
            return false;
        }
        const std::size_t to = link->second;
        const std::size_t f_next = file_next(f);
        const std::size_t to_next = file_next(to);
        return to != f_next && !taken_[to] &&
               (f_next >= n_ || frames_[f_next].written_after != f) && to_next < n_ &&
               frames_[to_next].written_after == to;
    }
    // A frame whose predecessor in the chain is taken already: a frame
    // moved away waits for it.
    bool follows_taken(std::size_t f) const {
        return f < n_ && !taken_[f] && frames_[f].written_after != kUnknown &&
               frames_[f].written_after != kHeader && taken_[frames_[f].written_after];
    }
    // Rule: a whole copy stands for its own damaged original. Answers a
    // frame whose page was damaged in its place while a copy of it lies over
    // a later frame: the failing frame `place` holds the header of the moved
    // frame `copy` (page, commit mark, salts, checksum). The copy takes the
    // damaged one's place; that one is taken where the copy lay, as a frame
    // whose page and commit mark say nothing of the frame it hides.
    bool same_frame(std::size_t copy, std::size_t place) {
        return place != copy && place < n_ && !taken_[place] && !frames_[place].sum_ok &&
               frames_[place].written_after == kUnknown &&
               log_.read(frames_[place].head_offset(), kFrameHeaderBytes, scratch_) ==
                   log_.read(frames_[copy].head_offset(), kFrameHeaderBytes, other_scratch_);
    }

    std::vector<Frame>& frames_;
    const std::map<std::size_t, std::size_t>& next_;
    Places places_;
    const WalBytes& log_;
    std::size_t n_;
    std::vector<bool> taken_;
    // Frames moved away from where they stand: each taken right before the
    // frame that runs on from it (see moved_away).
    std::map<std::size_t, std::size_t> comes_before_;
    std::size_t scan_ = 0;
    std::size_t scan_unplaced_ = 0;
    std::string scratch_;
    std::string other_scratch_;
};

// Whether the order `ordered` rests on a guess somewhere: two frames next
// to each other in it that neither a checksum links (the second written
// right after the first) nor the file holds side by side.
bool order_guessed(const std::vector<Frame>& ordered) {
    for (std::size_t k = 0; k < ordered.size(); ++k) {
        const std::size_t before = k == 0 ? kHeader : ordered[k - 1].position;
        const bool linked =
            ordered[k].written_after != kUnknown && ordered[k].written_after == before;
        const bool as_lies = k == 0 ? ordered[k].position == 0 : ordered[k].position == before + 1;
        if (!linked && !as_lies) return true;
    }
    return false;
}

// Rule: a frame that runs on from the sum of the bytes of the frame before
// it (only that frame's stored checksum taken as damaged) while another
// frame with the same bytes stores that very sum was written after that
// other frame. Answers two frames of one page with identical bytes (a page
// written again unchanged by a later transaction), one moved over the
// other's place: the next frame's link to the frame before it would take
// the moved one for its damaged original, and apply a later transaction's
// frames before an earlier one's. The frame is left failing, for
// link_moved to place after the frame whose stored sum it runs on from.
void unlink_borrowed_sums(std::vector<Frame>& frames, const WalBytes& log, const Shape& shape) {
    const std::size_t frame_bytes = shape.frame_bytes();
    std::string frame_scratch, before_scratch, other_scratch;
    for (std::size_t k = 1; k < frames.size(); ++k) {
        Frame& frame = frames[k];
        if (!frame.sum_ok || frame.chains || frame.written_after != k - 1 ||
            frames[k - 1].sum_ok) {
            continue;
        }
        const std::string_view before =
            log.read(frames[k - 1].head_offset(), frame_bytes, before_scratch);
        const std::string_view whole = log.read(frame.head_offset(), frame_bytes, frame_scratch);
        const std::string_view head = whole.substr(0, 8);
        const std::string_view data = whole.substr(kFrameHeaderBytes);
        for (std::size_t g = 0; g < frames.size(); ++g) {
            if (g == k || g == k - 1 || frames[g].page != frames[k - 1].page) continue;
            if (add_checksum(add_checksum(frames[g].stored, head, shape.big_endian), data,
                             shape.big_endian) != frame.stored) {
                continue;
            }
            const std::string_view other =
                log.read(frames[g].head_offset(), frame_bytes, other_scratch);
            if (other.substr(0, 8) != before.substr(0, 8) ||
                other.substr(kFrameHeaderBytes) != before.substr(kFrameHeaderBytes)) {
                continue;
            }
            frame.sum_ok = frame.intact = frame.verifies = false;
            frame.written_after = kUnknown;
            frames[k - 1].intact = false;
            break;
        }
    }
}

// Puts the frames back in the order their writer wrote them, as far as
// their checksums tell it (the rules above); a log with more failing frames
// than a move leaves is left as it lies. Whether the order it gives rests
// on a guess.
bool follow_chain(std::vector<Frame>& frames, const WalBytes& log, const Shape& shape) {
    constexpr std::size_t kMostFailing = 64;
    unlink_borrowed_sums(frames, log, shape);
    const std::vector<std::size_t> failing = failing_frames(frames);
    if (failing.empty() || failing.size() > kMostFailing) return false;
    const std::vector<std::size_t> copies = laid_over(frames, failing, log, shape);
    const bool moved = link_moved(frames, failing, copies, log, shape);
    const bool after_originals = link_after_originals(frames, copies, log, shape);
    if (!moved && !after_originals) return false;
    const auto next = one_chain(frames);
    if (!next) return false;
    std::vector<Frame> ordered =
        ChainWalk(frames, *next, swap_lost_movers(frames, *next, log), log).run();
    frames = std::move(ordered);
    return order_guessed(frames);
}

// Rule: a copy says nothing, also where neither it nor the frame it repeats
// verifies. Marks the frames that do not verify and repeat, byte for byte
// (their stored checksum too, so a repeat is found among the frames storing
// the same one), a frame elsewhere that is intact or proven written where it
// stands (the frame after it runs on from it): answers a frame copied over
// a later one whose own predecessor was lost, so that the original fails
// too. The copy, not the original, is the one whose place nothing proves.
void mark_copies(std::vector<Frame>& frames, const WalBytes& log, const Shape& shape) {
    const std::size_t frame_bytes = shape.frame_bytes();
    std::string scratch;
    std::string other_scratch;
    std::multimap<std::pair<uint32_t, uint32_t>, std::size_t> originals;
    std::vector<bool> original(frames.size(), false);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (wal::proven_written(frames, i)) {
            original[i] = true;
            originals.emplace(std::pair{frames[i].stored.s1, frames[i].stored.s2}, i);
        }
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
        Frame& frame = frames[i];
        if (original[i]) continue;
        const auto [first, last] = originals.equal_range({frame.stored.s1, frame.stored.s2});
        if (first == last) continue;
        const std::string_view mine = log.read(frame.head_offset(), frame_bytes, scratch);
        for (auto at = first; at != last && !frame.copy; ++at) {
            frame.copy =
                log.read(frames[at->second].head_offset(), frame_bytes, other_scratch) == mine;
        }
    }
}

// The salts a damaged header may have held, for frames of `page_size`
// bytes: the first frame's, and those of each of the first frames whose
// next frame carries the same (the frames of one use of the log agree), so
// that a first frame zeroed or moved does not hide the salts of the rest.
// Each once, the first frame's first.
std::vector<uint64_t> salt_candidates(const WalBytes& log, uint32_t page_size) {
    constexpr std::size_t kLookedAt = 64;
    const std::size_t frame_bytes = kFrameHeaderBytes + page_size;
    std::vector<uint64_t> out;
    std::optional<uint64_t> before;
    std::string scratch;
    for (std::size_t i = 0, at = wal::kHeaderBytes;
         i < kLookedAt && at + frame_bytes <= log.size(); ++i, at += frame_bytes) {
        const std::string_view head = log.read(at, kFrameHeaderBytes, scratch);
        const uint64_t salts = (uint64_t{be32(head, 8)} << 32) | be32(head, 12);
        if ((i == 0 || salts == before) && std::find(out.begin(), out.end(), salts) == out.end()) {
            out.push_back(salts);
        }
        before = salts;
    }
    return out;
}

// The first frames of a log read at `big` order and `size` pages, summed
// for frames_chained_anywhere: a checksum is affine in the one it runs on
// from (each step adds the running sums to each other), so each frame is
// summed once from zero, and its sum from any start is that plus the start
// carried through the steps (the sums of zeros from (1, 0) and (0, 1)).
struct SummedFrames {
    struct Read {
        uint32_t page;
        uint64_t salts;
        Checksum from_zero;
        Checksum stored;
    };
    std::vector<Read> reads;
    Checksum carry1;
    Checksum carry2;

    Checksum from(const Read& r, Checksum c) const {
        return {c.s1 * carry1.s1 + c.s2 * carry2.s1 + r.from_zero.s1,
                c.s1 * carry1.s2 + c.s2 * carry2.s2 + r.from_zero.s2};
    }
};

SummedFrames summed_frames(const WalBytes& log, bool big, uint32_t size) {
    const std::size_t frame_bytes = kFrameHeaderBytes + size;
    const std::string zeros(8 + std::size_t{size}, '\0');
    SummedFrames out;
    out.carry1 = add_checksum({1, 0}, zeros, big);
    out.carry2 = add_checksum({0, 1}, zeros, big);
    std::string scratch;
    std::string summed;
    for (std::size_t at = wal::kHeaderBytes;
         out.reads.size() < kFirstFrames && at + frame_bytes <= log.size(); at += frame_bytes) {
        const std::string_view bytes = log.read(at, frame_bytes, scratch);
        summed.assign(bytes.substr(0, 8));
        summed.append(bytes.substr(kFrameHeaderBytes));
        out.reads.push_back({be32(bytes, 0), (uint64_t{be32(bytes, 8)} << 32) | be32(bytes, 12),
                             add_checksum({}, summed, big),
                             {be32(bytes, 16), be32(bytes, 20)}});
    }
    return out;
}

// The number of the first frames that carry `salts` and whose checksum
// runs on from `start` or from the checksum another of them stores: frames
// moved out of their places (two swapped) verify nowhere as they lie, yet
// each still runs on from the header or from the frame written before it.
std::size_t frames_chained_anywhere(const SummedFrames& frames, uint64_t salts, Checksum start) {
    std::size_t count = 0;
    const auto& reads = frames.reads;
    for (std::size_t i = 0; i < reads.size(); ++i) {
        if (reads[i].page == 0 || reads[i].salts != salts) continue;
        bool chains = frames.from(reads[i], start) == reads[i].stored;
        for (std::size_t j = 0; !chains && j < reads.size(); ++j) {
            chains = j != i && frames.from(reads[i], reads[j].stored) == reads[i].stored;
        }
        count += chains ? 1 : 0;
    }
    return count;
}

// The first 24 bytes of a log header rebuilt over `damaged` (whose
// checkpoint sequence it keeps): magic of byte order `big`, the format
// version, `size` and `salts`.
std::string rebuilt_header(std::string_view damaged, bool big, uint32_t size, uint64_t salts) {
    std::string header(damaged.substr(0, 24));
    put_be32(header, 0, wal::kMagic | (big ? 1 : 0));
    put_be32(header, 4, wal::kFormatVersion);
    put_be32(header, 8, size);
    put_be32(header, 16, static_cast<uint32_t>(salts >> 32));
    put_be32(header, 20, static_cast<uint32_t>(salts));
    return header;
}

// The byte order a log header's magic number names; big-endian where the
// magic is damaged past telling.
bool named_big_endian(std::string_view header) {
    const uint32_t magic = be32(header, 0);
    return (magic & ~uint32_t{1}) == wal::kMagic ? (magic & 1) != 0 : true;
}

// A shape for a log whose header does not verify, rebuilt from its frames:
// each byte order (the one the header names first), each page size (the
// database's own first, then the one the header names, then every other),
// the salts its frames agree on (salt_candidates), and as the chain's start
// the checksum the header holds or the one its rebuilt first 24 bytes
// give. (Only the first frame runs on from the start: every later one runs
// on from the checksum the frame before it stores, so it verifies under the
// right salts even when the first frame is lost.) The shape under which the
// most frames verify; none when no frame does. A byte order and page size
// under which no frame among the first ones has a right checksum (frames
// read at the wrong size or order never have one) is read whole only when
// none has one: a long log is read whole a few times, not once for every
// shape.
std::optional<Shape> rebuilt_shape(const WalBytes& log, std::optional<uint32_t> db_page) {
    if (log.size() < wal::kHeaderBytes + kFrameHeaderBytes) return std::nullopt;
    std::string scratch;
    const std::string damaged(log.read(0, wal::kHeaderBytes, scratch));
    const bool named_big = named_big_endian(damaged);
    const Checksum stored_start{be32(damaged, 24), be32(damaged, 28)};
    std::vector<uint32_t> sizes;
    const auto add_size = [&sizes](uint32_t size) {
        if (is_valid_page_size(size) && std::find(sizes.begin(), sizes.end(), size) == sizes.end()) {
            sizes.push_back(size);
        }
    };
    if (db_page) add_size(*db_page);
    add_size(be32(damaged, 8));
    for (uint32_t size = 512; size <= 65536; size *= 2) add_size(size);
    std::vector<std::pair<bool, uint32_t>> layouts;
    std::vector<std::pair<bool, uint32_t>> likely;
    for (bool big : {named_big, !named_big}) {
        for (uint32_t size : sizes) {
            layouts.emplace_back(big, size);
            const auto first = wal::scan_frames(log, Shape{big, size, 0, stored_start}, kFirstFrames);
            if (std::any_of(first.begin(), first.end(), [](const Frame& f) { return f.sum_ok; })) {
                likely.emplace_back(big, size);
            }
        }
    }
    std::optional<Shape> best;
    std::size_t best_count = 0;
    for (const auto& [big, size] : likely.empty() ? layouts : likely) {
        for (uint64_t salts : salt_candidates(log, size)) {
            const std::string header = rebuilt_header(damaged, big, size, salts);
            for (Checksum start : {stored_start, add_checksum({}, header, big)}) {
                const Shape shape{big, size, salts, start};
                std::size_t count = 0;
                for (const Frame& frame : wal::scan_frames(log, shape)) {
                    count += frame.verifies ? 1 : 0;
                }
                if (count > best_count) {
                    best_count = count;
                    best = shape;
                }
            }
        }
    }
    if (best) return best;
    // No frame verifies where it lies under any shape: the one under which
    // the most frames run on from the start or from another frame.
    for (const auto& [big, size] : layouts) {
        const SummedFrames summed = summed_frames(log, big, size);
        for (uint64_t salts : salt_candidates(log, size)) {
            const std::string header = rebuilt_header(damaged, big, size, salts);
            for (Checksum start : {stored_start, add_checksum({}, header, big)}) {
                const std::size_t count = frames_chained_anywhere(summed, salts, start);
                if (count > best_count) {
                    best_count = count;
                    best = Shape{big, size, salts, start};
                }
            }
        }
    }
    return best;
}

}  // namespace

namespace {

void note(std::string& unread, const std::string& what) {
    unread += unread.empty() ? what : "; " + what;
}

// A frame whose page is lost: the transaction it belongs to is read
// without it, and the image keeps an older version of its page.
struct LostFrame {
    std::size_t index = 0;
    bool commits = false;  // taken as the frame that commits its transaction
};

// Whether the page number and the place of a lost frame can be trusted, so
// that a later frame that writes the same page again makes up for it: the
// next frame's checksum runs on from the one it stores (it was written
// there, not moved), its salts are the log's, and it lies in the page
// order in which SQLite writes a transaction's frames, between the intact
// frames before and after it in its transaction (`before` and `after`, 0
// when there is none).
bool lost_page_placed(const std::vector<Frame>& frames, std::size_t index, uint32_t before,
                      uint32_t after, uint64_t held) {
    const Frame& lost = frames[index];
    const bool in_place = index + 1 < frames.size() && frames[index + 1].chains;
    return in_place && !lost.copy && lost.current && lost.page != 0 && lost.page <= held &&
           lost.page > before &&
           (after == 0 || lost.page < after);
}

// The image a salvage writes: the database file's bytes in memory, or a
// copy of them in a file. Its first `base_pages` pages are the base the
// log's frames are applied over.
class ImageTarget {
  public:
    virtual ~ImageTarget() = default;
    virtual uint64_t size() const = 0;
    virtual Status<> resize(uint64_t bytes) = 0;
    virtual Status<> write(uint64_t at, std::string_view bytes) = 0;
    // `n` bytes from `at` on, zeros where the image ends.
    virtual Result<std::string> read(uint64_t at, std::size_t n) = 0;
    // Makes room for an image of up to `bytes` bytes before it changes.
    virtual void prepare(uint64_t /*bytes*/) {}
};

class MemoryImage : public ImageTarget {
  public:
    explicit MemoryImage(std::string& bytes) : bytes_(bytes) {}
    uint64_t size() const override { return bytes_.size(); }
    Status<> resize(uint64_t bytes) override {
        bytes_.resize(static_cast<std::size_t>(bytes), '\0');
        return ok_status();
    }
    Status<> write(uint64_t at, std::string_view bytes) override {
        bytes_.replace(static_cast<std::size_t>(at), bytes.size(), bytes);
        return ok_status();
    }
    Result<std::string> read(uint64_t at, std::size_t n) override {
        std::string out = at < bytes_.size() ? bytes_.substr(static_cast<std::size_t>(at), n) : "";
        out.resize(n, '\0');
        return out;
    }
    void prepare(uint64_t bytes) override { bytes_.reserve(static_cast<std::size_t>(bytes)); }

  private:
    std::string& bytes_;
};

class FileImage : public ImageTarget {
  public:
    FileImage(platform::UniqueFd fd, uint64_t size) : fd_(std::move(fd)), size_(size) {}
    uint64_t size() const override { return size_; }
    Status<> resize(uint64_t bytes) override {
        if (auto ec = platform::resize_file(fd_.get(), bytes); ec) return err(ec.message());
        size_ = bytes;
        return ok_status();
    }
    Status<> write(uint64_t at, std::string_view bytes) override {
        if (auto ec = platform::write_all_at(fd_.get(), bytes, at); ec) return err(ec.message());
        return ok_status();
    }
    Result<std::string> read(uint64_t at, std::size_t n) override {
        auto got = platform::read_at(fd_.get(), n, at);
        if (!got) return err(got.error().message());
        got.value().resize(n, '\0');
        return std::move(got).value();
    }
    Status<> close() {
        if (auto ec = fd_.close(); ec) return err(ec.message());
        return ok_status();
    }

  private:
    platform::UniqueFd fd_;
    uint64_t size_ = 0;
};

// Why a page of an image is a hole: it lies past the database file's end
// (or in the padded rest of its last page), or the log's newest version of
// it is lost (or it was added by a commit and no intact frame wrote it).
enum class Hole : uint8_t { None, PastFile, Lost };

// How an image is built from its base and the frames of a log, worked out
// before a byte of it is written.
struct Plan {
    uint64_t pages = 0;      // its length in pages
    uint64_t base_kept = 0;  // pages up to this one hold the base's bytes where no frame is written
    std::map<uint32_t, std::size_t> written;  // page → offset in the log of the version written
    // For each page, from page 1: whether it is a hole, and why.
    std::vector<Hole> hole;
    std::optional<uint32_t> first_page_size;  // the database size to set in page 1's header
    uint64_t base_whole = 0;                  // base pages up to this one are the file's own bytes
    // Pages whose newest committed version is a frame that does not verify
    // but carries the log's salts: page → the offset of its bytes.
    std::map<uint32_t, std::size_t> lost_version;
};

// A plan that keeps the base as it is: `base_pages` pages, those past
// `base_whole` holes.
void start_plan(Plan& plan, uint64_t base_pages, uint64_t base_whole) {
    plan.pages = base_pages;
    plan.base_kept = base_pages;
    plan.base_whole = base_whole;
    plan.hole.assign(static_cast<std::size_t>(base_pages), Hole::None);
    for (uint64_t p = base_whole; p < base_pages; ++p) {
        plan.hole[static_cast<std::size_t>(p)] = Hole::PastFile;
    }
}

// The frames of `use`: every one (moved frames put back in the order their
// checksums chain, or left as they lie), or those SQLite's recovery keeps;
// `dropped` tells whether that left out a frame that says it commits, and
// `guessed` whether the order given rests on a guess (see follow_chain).

std::vector<Frame> frames_to_apply(const WalBytes& log, const Shape& shape, WalUse use,
                                   bool& dropped, bool& guessed) {
    auto frames = wal::read_frames(log, shape);
    dropped = false;
    guessed = false;
    if (use == WalUse::Intact || use == WalUse::AsTheyLie) {
        if (use == WalUse::Intact) guessed = follow_chain(frames, log, shape);
        mark_copies(frames, log, shape);
        return frames;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < frames.size() && frames[i].verifies; ++i) {
        if (frames[i].commit_size != 0) kept = i + 1;
    }
    for (std::size_t i = kept; i < frames.size(); ++i) dropped = dropped || says_commits(frames[i]);
    frames.resize(kept);
    return frames;
}

// Where a lost frame's page lies: on its own page when that can be trusted
// (lost_page_placed), else somewhere between the pages of the frames around
// it in its transaction (`before` and `after`, 0 when there is none).
struct Place {
    bool placed = false;
    uint32_t before = 0;
    uint32_t after = 0;
};

// Works out the plan of an image from the log's frames, in order,
// transaction by transaction (see the rules on each step).
class PlanBuilder {
  public:
    PlanBuilder(Plan& plan, WalSalvage& out, const std::vector<Frame>& frames, uint64_t held,
                std::size_t page, std::size_t max_image_bytes)
        : plan_(plan),
          out_(out),
          frames_(frames),
          held_(held),
          page_(page),
          max_image_bytes_(max_image_bytes) {}

    // Rule: a commit frame ends a transaction. The intact frames since the
    // last commit (their pages as written, even when their salts are
    // damaged) are applied together when a frame commits; a damaged frame
    // that says it commits, as the check takes it, commits the rest of its
    // transaction. A frame that neither commits nor is intact is lost.
    void run() {
        for (std::size_t i = 0; i < frames_.size(); ++i) {
            const Frame& frame = frames_[i];
            if (frame.intact) {
                pending_.push_back(i);
                if (frame.commit_size != 0) commit(i, frame.commit_size, false);
                continue;
            }
            if (says_commits(frame) && !frame.copy) {
                lost_now_.push_back({i, true});
                commit(i, frame.commit_size, true);
                continue;
            }
            lost_now_.push_back({i, false});
        }
        name_missing();
    }

  private:
    void mark_holes(uint64_t first, uint64_t last) {
        for (uint64_t p = first; p <= last && p <= plan_.pages; ++p) {
            plan_.hole[static_cast<std::size_t>(p - 1)] = Hole::Lost;
        }
    }

    // Rule: a lost frame lies in its transaction's page order. SQLite writes
    // a transaction's frames in ascending page order, so a lost frame's page
    // lies between those of the intact frames around it in its transaction;
    // on its own page when that can be trusted, and a lost frame whose page
    // is told narrows where the others lie. Answers a frame whose page or
    // header was damaged in its place. Counts in `budget` the lost frames
    // that may have held a page the commit adds (`size`: the image's pages
    // before it).
    std::vector<Place> place_lost(uint64_t size, uint64_t& budget) const {
        std::vector<Place> places;
        places.reserve(lost_now_.size());
        for (const LostFrame& lost : lost_now_) {
            Place place;
            for (std::size_t i : pending_) {
                if (i < lost.index) place.before = frames_[i].page;
                if (i > lost.index && place.after == 0) place.after = frames_[i].page;
            }
            place.placed = lost_page_placed(frames_, lost.index, place.before,
                                            lost.commits ? 0 : place.after, held_);
            if (!place.placed || frames_[lost.index].page > size) ++budget;
            places.push_back(place);
        }
        for (std::size_t l = 0; l < lost_now_.size(); ++l) {
            if (places[l].placed) continue;
            for (std::size_t m = 0; m < lost_now_.size(); ++m) {
                if (!places[m].placed) continue;
                const uint32_t told = frames_[lost_now_[m].index].page;
                if (lost_now_[m].index < lost_now_[l].index) {
                    places[l].before = std::max(places[l].before, told);
                } else if (places[l].after == 0 || told < places[l].after) {
                    places[l].after = told;
                }
            }
        }
        return places;
    }

    // The pages up to `end` past `size` that no intact frame of the
    // transaction writes.
    uint64_t unwritten(uint64_t size, uint64_t end) const {
        std::vector<uint32_t> added;
        for (std::size_t i : pending_) {
            if (frames_[i].page > size && frames_[i].page <= end) added.push_back(frames_[i].page);
        }
        std::sort(added.begin(), added.end());
        added.erase(std::unique(added.begin(), added.end()), added.end());
        return end - size - added.size();
    }

    // Rule: a commit's size is only as large as the pages written for it.
    // Answers a damaged commit mark: a size that only a frame that does not
    // verify names never takes pages away; pages a commit adds that no
    // intact frame wrote exist only where lost frames (`budget` of them)
    // could have held them, and a size larger than that was never written
    // (the image keeps the pages it holds). The size the commit at frame
    // `at` leaves; the lost frames left over in `budget`.
    uint64_t commit_size(std::size_t at, uint64_t pages, bool commit_lost, uint64_t& budget) {
        const uint64_t size = plan_.pages;
        if (commit_lost) pages = std::max(pages, size);
        if (pages <= size) return pages;
        if (unwritten(size, pages) > budget) {
            uint64_t top = size;
            for (std::size_t i : pending_) {
                if (frames_[i].page <= pages) top = std::max<uint64_t>(top, frames_[i].page);
            }
            pages = top;
        }
        const uint64_t missing = unwritten(size, pages);
        if (missing > budget) {
            note(out_.unread, "the transaction that frame " +
                                  std::to_string(frames_[at].position + 1) +
                                  " of the write-ahead log commits adds pages that no frame of "
                                  "it holds");
        }
        budget -= std::min(budget, missing);
        return pages;
    }

    // Applies the transaction to the plan, its frames in log order, so that
    // the last version of a page wins: an intact frame's page is written;
    // a lost frame leaves its page (placed) or the pages it may have held
    // holes, the page's newest version from before it standing there.
    void apply(uint64_t pages, const std::vector<Place>& places) {
        if (pages > plan_.pages) {
            // Added pages hold zeros until a frame writes them.
            plan_.hole.resize(static_cast<std::size_t>(pages), Hole::Lost);
            plan_.pages = pages;
        }
        // The transaction's own page order, lost frames whose page is told
        // counted in it: ascending, unless SQLite spilled pages early.
        std::vector<std::size_t> ordered = pending_;
        for (std::size_t m = 0; m < lost_now_.size(); ++m) {
            if (places[m].placed) ordered.push_back(lost_now_[m].index);
        }
        std::sort(ordered.begin(), ordered.end());
        bool ascending = true;
        for (std::size_t k = 1; k < ordered.size(); ++k) {
            ascending = ascending && frames_[ordered[k - 1]].page < frames_[ordered[k]].page;
        }
        std::size_t p = 0;
        std::size_t l = 0;
        while (p < pending_.size() || l < lost_now_.size()) {
            if (l == lost_now_.size() ||
                (p < pending_.size() && pending_[p] < lost_now_[l].index)) {
                const Frame& f = frames_[pending_[p++]];
                if (f.page > pages) continue;  // past the database's end
                plan_.written[f.page] = f.offset;
                plan_.hole[f.page - 1] = Hole::None;
                plan_.lost_version.erase(f.page);
                stale_.erase(f.page);
                continue;
            }
            const Place& place = places[l];
            const LostFrame& lost = lost_now_[l++];
            const Frame& f = frames_[lost.index];
            if (f.current && !f.copy && f.page != 0 && f.page <= pages) {
                plan_.lost_version[f.page] = f.offset;
            }
            if (place.placed) {
                stale_[f.page] = lost;
                mark_holes(f.page, f.page);
            } else {
                unplaced_.push_back(lost);
                if (!ascending) {
                    mark_holes(1, pages);
                } else {
                    mark_holes(uint64_t{place.before} + 1, lost.commits || place.after == 0
                                                               ? pages
                                                               : uint64_t{place.after} - 1);
                }
            }
        }
        if (pages < plan_.pages) {
            // Pages past the end are gone; a database that grows again
            // writes them anew.
            plan_.pages = pages;
            plan_.hole.resize(static_cast<std::size_t>(pages));
            plan_.base_kept = std::min(plan_.base_kept, pages);
            plan_.base_whole = std::min(plan_.base_whole, pages);
            plan_.lost_version.erase(plan_.lost_version.upper_bound(static_cast<uint32_t>(pages)),
                                     plan_.lost_version.end());
            plan_.written.erase(plan_.written.upper_bound(static_cast<uint32_t>(pages)),
                                plan_.written.end());
        }
        stale_.erase(stale_.upper_bound(static_cast<uint32_t>(pages)), stale_.end());
    }

    // The transaction committed at frame `at`, naming `pages` pages
    // (`commit_lost`: by a frame that does not verify).
    void commit(std::size_t at, uint64_t pages, bool commit_lost) {
        uint64_t budget = unspent_lost_;
        const std::vector<Place> places = place_lost(plan_.pages, budget);
        pages = commit_size(at, pages, commit_lost, budget);
        if (pages * page_ > max_image_bytes_) {
            note(out_.unread,
                 "the transaction that frame " + std::to_string(frames_[at].position + 1) +
                     " of the write-ahead log commits names a database of " +
                     std::to_string(pages * page_) + " bytes, more than a salvage builds");
        } else {
            apply(pages, places);
        }
        unspent_lost_ = budget;
        pending_.clear();
        lost_now_.clear();
    }

    // What no later frame made up for, in log order.
    void name_missing() {
        std::vector<LostFrame> missing = unplaced_;
        for (const auto& [page_no, lost] : stale_) missing.push_back(lost);
        std::sort(missing.begin(), missing.end(),
                  [](const LostFrame& a, const LostFrame& b) { return a.index < b.index; });
        for (const LostFrame& lost : missing) {
            const std::string frame_no = std::to_string(frames_[lost.index].position + 1);
            note(out_.unread,
                 lost.commits ? "frame " + frame_no +
                                    " of the write-ahead log, which commits a transaction, does "
                                    "not verify, so that transaction is read without it"
                              : "frame " + frame_no +
                                    " of the write-ahead log does not verify, so the transaction "
                                    "it belongs to is read without it");
        }
        // A page the log made a hole that no note above names.
        if (out_.unread.empty() &&
            std::find(plan_.hole.begin(), plan_.hole.end(), Hole::Lost) != plan_.hole.end()) {
            note(out_.unread,
                 "pages that the write-ahead log's transactions add are held by no intact "
                 "frame of it");
        }
    }

    Plan& plan_;
    WalSalvage& out_;
    const std::vector<Frame>& frames_;
    const uint64_t held_;
    const std::size_t page_;
    const std::size_t max_image_bytes_;
    // The frames of the transaction being read, in order: intact ones
    // (their pages as written), applied once it commits, and lost ones.
    std::vector<std::size_t> pending_;
    std::vector<LostFrame> lost_now_;
    // The pages whose newest version in the log is lost (the image holds an
    // older one), each with the frame that held it; and lost frames whose
    // page cannot be told.
    std::map<uint32_t, LostFrame> stale_;
    std::vector<LostFrame> unplaced_;
    // Lost frames that may have held a page a commit adds: a page that no
    // intact frame wrote exists only where such a frame was.
    uint64_t unspent_lost_ = 0;
};

// Works out the plan of an image whose base holds `base_pages` pages, of
// which those past `base_whole` are holes, and the log `log` read as
// `shape` says.
WalSalvage plan_frames(Plan& plan, const WalBytes& log, const Shape& shape, WalUse use,
                       uint64_t base_pages, uint64_t base_whole, std::size_t max_image_bytes) {
    WalSalvage out;
    bool dropped = false;
    bool guessed = false;
    const auto frames = frames_to_apply(log, shape, use, dropped, guessed);
    if (dropped) {
        note(out.unread,
             "SQLite's recovery of the write-ahead log leaves out the transactions from its first "
             "frame that does not verify on");
    }
    start_plan(plan, base_pages, base_whole);
    PlanBuilder(plan, out, frames, pages_held(frames, base_pages), shape.page_size, max_image_bytes)
        .run();
    out.complete = out.unread.empty();
    out.order_guessed = guessed;
    out.page_size = shape.page_size;
    return out;
}

// Page 1 as the plan leaves it (before its header is set), from the log,
// the base or zeros.
Result<std::string> planned_first_page(const Plan& plan, ImageTarget& image, const WalBytes& log,
                                       std::size_t page) {
    if (auto at = plan.written.find(1); at != plan.written.end()) {
        std::string scratch;
        return std::string(log.read(at->second, page, scratch));
    }
    if (plan.base_kept >= 1) return image.read(0, page);
    return std::string(page, '\0');
}

// Writes the plan into the image, whose base is in place.
Status<> write_plan(const Plan& plan, ImageTarget& image, const WalBytes& log,
                    std::size_t page) {
    // Pages a commit took away, and every page past the base: zeros where
    // no frame writes them.
    if (image.size() > plan.base_kept * page) {
        if (auto r = image.resize(plan.base_kept * page); !r) return r;
    }
    if (auto r = image.resize(plan.pages * page); !r) return r;
    std::string scratch;
    for (const auto& [page_no, offset] : plan.written) {
        if (auto r = image.write(uint64_t{page_no - 1} * page, log.read(offset, page, scratch)); !r) {
            return r;
        }
    }
    if (log.failed()) return err("the write-ahead log could not be read");
    if (plan.first_page_size) {
        std::string size(4, '\0');
        put_be32(size, 0, *plan.first_page_size);
        if (auto r = image.write(28, size); !r) return r;
    }
    return ok_status();
}

// Finishes the salvage planned: page 1's header where it holds an older
// version than its newest committed one, the holes, then the image
// written (its base in place).
Status<> finish_salvage(Plan& plan, WalSalvage& out, ImageTarget& image, const WalBytes& log,
                        uint32_t page_size) {
    const std::size_t page = page_size;
    if (plan.pages >= 1 && plan.hole[0] != Hole::None) {
        // The database size its header names is set to the image's length,
        // so that SQLite reads every page the newest commit names.
        auto first = planned_first_page(plan, image, log, page);
        if (!first) return err(first.error());
        if (auto named = db_named_pages(first.value(), page_size); named && *named != plan.pages) {
            plan.first_page_size = static_cast<uint32_t>(plan.pages);
        }
    }
    out.holes.clear();
    for (std::size_t p = 0; p < plan.hole.size(); ++p) {
        if (plan.hole[p] != Hole::None) out.holes.push_back(static_cast<uint32_t>(p + 1));
    }
    // The holes' most likely bytes: a lost frame's own page, else the
    // version the image holds from before the loss.
    out.unproven.clear();
    for (std::size_t p = 0; p < plan.hole.size(); ++p) {
        if (plan.hole[p] != Hole::Lost) continue;
        const auto number = static_cast<uint32_t>(p + 1);
        if (auto at = plan.lost_version.find(number); at != plan.lost_version.end()) {
            out.unproven.push_back({number, at->second});
        } else if (plan.written.count(number) != 0 || p < plan.base_whole) {
            out.unproven.push_back({number, std::nullopt});
        }
    }
    return write_plan(plan, image, log, page);
}

// Whether a frame of `wal`, read under `shape`, carries the shape's salts.
bool any_frame_current(const WalBytes& wal, const Shape& shape) {
    const std::size_t frame_bytes = shape.frame_bytes();
    std::string scratch;
    for (std::size_t at = wal::kHeaderBytes; at + frame_bytes <= wal.size(); at += frame_bytes) {
        const std::string_view head = wal.read(at, kFrameHeaderBytes, scratch);
        if (((uint64_t{be32(head, 8)} << 32) | be32(head, 12)) == shape.salts) return true;
    }
    return false;
}

// The shape under which the frames of `wal` are read for `use`; none when
// there is none (the log is then applied as having no frame). A header
// whose checksum is right but whose salts no frame carries was damaged as
// surely as one that does not verify (a bit of a salt and the matching bit
// of its checksum flipped make a header that verifies): it is rebuilt from
// the frames too, where that makes any frame verify. SQLite's own recovery
// keeps the header as it is.
std::optional<Shape> shape_for(const WalBytes& wal, std::optional<uint32_t> db_page, WalUse use) {
    if (wal.size() < wal::kHeaderBytes) return std::nullopt;
    std::optional<Shape> shape = wal::header_shape(wal);
    if (use == WalUse::AsSqlite) return shape;
    if (!shape || !any_frame_current(wal, *shape)) {
        if (std::optional<Shape> rebuilt = rebuilt_shape(wal, db_page)) return rebuilt;
    }
    return shape;
}

// A shape to read the frames of `wal` by where no header, its own or one
// rebuilt from its frames, makes any frame verify or run on from another:
// each frame taken where it lies at the database's page size (`db_page`),
// else at the one the header names, in the header's byte order. Nothing
// then tells a frame's place or age, yet its page's bytes are still there
// to be read; none when neither names a page size SQLite allows.
std::optional<Shape> unchained_shape(const WalBytes& wal, std::optional<uint32_t> db_page) {
    if (wal.size() < wal::kHeaderBytes) return std::nullopt;
    std::string scratch;
    const std::string_view head = wal.read(0, wal::kHeaderBytes, scratch);
    Shape shape;
    shape.big_endian = named_big_endian(head);
    if (db_page && is_valid_page_size(*db_page)) {
        shape.page_size = *db_page;
    } else if (is_valid_page_size(be32(head, 8))) {
        shape.page_size = be32(head, 8);
    } else {
        return std::nullopt;
    }
    shape.salts = (uint64_t{be32(head, 16)} << 32) | be32(head, 20);
    shape.start = {be32(head, 24), be32(head, 28)};
    return shape;
}

// The salvage when no frame of the log can be read: the base as it is.
WalSalvage without_frames(const WalBytes& wal, WalUse use) {
    const bool has_frames = wal.size() >= wal::kHeaderBytes + kFrameHeaderBytes + 512;
    if (!has_frames) return {true, {}, {}, 0};
    if (use == WalUse::AsSqlite) {
        return {false,
                "the write-ahead log's header does not verify, so SQLite's recovery leaves out "
                "every frame",
                {},
                0};
    }
    return {false,
            "the write-ahead log's header does not verify, and no frame of it verifies under a "
            "header rebuilt from its frames",
            {},
            0};
}

}  // namespace

namespace {

// The salvage of the log `wal` into `image`, which holds the database
// file's bytes: `base_pages` pages of `page_size` bytes once padded, those
// past `base_whole` holes. The plan is worked out before the image
// changes.
Result<WalSalvage> salvage_into(ImageTarget& image, const std::optional<Shape>& shape,
                                uint32_t page_size, uint64_t base_pages, uint64_t base_whole,
                                uint32_t base_part, const WalBytes& wal, WalUse use,
                                std::size_t max_image_bytes) {
    Plan plan;
    WalSalvage out;
    if (shape) {
        out = plan_frames(plan, wal, *shape, use, base_pages, base_whole, max_image_bytes);
    } else {
        start_plan(plan, base_pages, base_whole);
        out = without_frames(wal, use);
        out.page_size = page_size;
    }
    out.holes.reserve(plan.hole.size());
    image.prepare(std::max(base_pages, plan.pages) * page_size);
    if (auto r = image.resize(base_pages * page_size); !r) return err(r.error());
    if (auto done = finish_salvage(plan, out, image, wal, page_size); !done) {
        return err(done.error());
    }
    // The page the file holds in part keeps those bytes where nothing of
    // the log took its place.
    if (base_part > 0 && base_whole < plan.hole.size() &&
        plan.hole[static_cast<std::size_t>(base_whole)] == Hole::PastFile) {
        out.part_page = static_cast<uint32_t>(base_whole + 1);
        out.part_bytes = base_part;
    }
    return out;
}

}  // namespace

WalSalvage apply_wal(std::string& image, std::string_view bytes, std::size_t max_image_bytes,
                     WalUse use) {
    const WalBytes wal(bytes);
    const std::optional<Shape> shape = shape_for(wal, db_page_size(image), use);
    const std::optional<uint32_t> page = shape ? shape->page_size : db_page_size(image);
    if (!page) return without_frames(wal, use);
    try {
        // Running out of memory before the image changes leaves it as it was.
        const CopyPages base = copy_pages(image, image.size(), *page, max_image_bytes);
        MemoryImage target(image);
        auto salvage =
            salvage_into(target, shape, *page, base.pages, base.whole,
                         static_cast<uint32_t>(std::min<uint64_t>(
                             image.size() - std::min<uint64_t>(image.size(), base.whole * *page),
                             *page)),
                         wal, use,
                         max_image_bytes);
        if (!salvage) return {false, salvage.error(), {}, *page};
        return std::move(salvage).value();
    } catch (const std::bad_alloc&) {
        return {false,
                "the database image built from the write-ahead log did not fit in memory",
                {},
                *page};
    }
}

uint32_t for_each_wal_frame(const WalBytes& wal, std::optional<uint32_t> db_page,
                            const std::function<void(const WalFrame&)>& frame) {
    std::optional<Shape> shape = shape_for(wal, db_page, WalUse::Intact);
    const bool read_whole = shape.has_value();
    if (!shape) shape = unchained_shape(wal, db_page);
    if (!shape) return 0;
    std::string scratch;
    for (const Frame& read : wal::scan_frames(wal, *shape)) {
        WalFrame out;
        out.position = read.position;
        out.page = read.page;
        out.commit_size = read.commit_size;
        out.verifies = read_whole && read.verifies;
        out.offset = read.offset;
        out.bytes = wal.read(read.offset, shape->page_size, scratch);
        frame(out);
    }
    return read_whole ? shape->page_size : 0;
}

Result<WalSalvage> apply_wal_to_file(const fs::path& image, uint64_t held_bytes, uint32_t page_size,
                                     const WalBytes& wal, WalUse use,
                                     std::size_t max_image_bytes) {
    auto fd = platform::open_in_place_nofollow(image);
    if (!fd) return err(fd.error().message());
    std::error_code ec;
    const uint64_t size = fs::file_size(image, ec);
    if (ec) return err(ec.message());
    FileImage target(std::move(fd).value(), size);
    auto head = target.read(0, 100);
    if (!head) return err(head.error());
    const std::optional<Shape> shape = shape_for(wal, db_page_size(head.value()), use);
    const uint32_t page = shape ? shape->page_size : page_size;
    if (!is_valid_page_size(page)) return err("the database image has no page size");
    const uint64_t base_pages = std::max<uint64_t>((size + page - 1) / page, 1);
    const uint64_t base_whole = std::min(held_bytes, size) / page;
    Result<WalSalvage> out = err(std::string());
    try {
        const uint64_t part = std::min(held_bytes, size) - base_whole * page;
        out = salvage_into(target, shape, page, base_pages, base_whole,
                           static_cast<uint32_t>(std::min<uint64_t>(part, page)), wal, use,
                           max_image_bytes);
    } catch (const std::bad_alloc&) {
        return err(
            "the plan of the database image built from the write-ahead log did not fit in "
            "memory");
    }
    if (!out) return out;
    if (auto c = target.close(); !c) return err(c.error());
    return out;
}

}  // namespace rook::sql
