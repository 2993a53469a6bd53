// The whole repair of a damaged spool (`recover_waiting_rows`), judged by
// the oracles the repair's damage table uses (tests/support/spool_damage.h).
//
// Input: a byte choosing one of the three spools made once at start-up by
// the program's own operations (short connections only, a listener's kept
// connection, a reader holding the log), a byte giving the number of
// damages (one to four), then the bytes the damages are chosen from: each
// choice takes one byte when it is among at most 256 values, two among at
// most 65,536, else four (big-endian), zero once the input has run out.
// The choices are, per damage, its kind (zeroed, flipped, swapped or copied
// page of the file, the file cut, or the same four to frames of the log),
// then its places (see damage_spool).
//
// Invariants: the repair never crashes, and keeps every oracle: no waiting
// row whose text, sender, time or mark differs from what was sent with its
// id; no Pass (complete) while a message waiting in the undamaged spool is
// missing; no message delivered or deleted in the undamaged spool waiting
// again unless the recovery names its id; no message lost that SQLite reads
// whole from the damaged files or whose pages the damage left alone. Any
// breach fails.
//
// The spools are made from a fixed clock and SQLite's random numbers from
// a fixed seed, so they are the same bytes on every run and machine; at
// start-up their digests are checked against the ones recorded below, and
// a difference stops the target, naming what changed. SQLite's generator
// starts again from its seed before every input, so an input is judged
// alike whatever ran before it.
//
// The seeds of fuzz/corpus/repair/ are written by this target itself:
//   ROOK_FUZZ_REPAIR_SEEDS=fuzz/corpus/repair build/fuzz/fuzz/fuzz_repair -runs=0

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/base/fnv1a.h"
#include "common/spool/recovery/repair.h"
#include "common/spool/spool.h"
#include "fuzz_check.h"
#include "repeatable.h"
#include "support/spool_damage.h"

namespace {

namespace fs = std::filesystem;
using namespace rook::test;

struct Made {
    MadeSpool spool;
    Undamaged undamaged;
};

// Where the spools and the trials are, removed at exit. (Set up before
// `setup()`'s object, so it outlives the removal.)
std::string work_dir;

struct Setup {
    fs::path dir;
    std::vector<Made> made;
};

// What each spool made at start-up was when the kept inputs were chosen
// for it: the messages sent into it (ids, senders, texts, times, fates and
// checksums) and its file and log (length, and FNV-1a of the bytes).
struct Digests {
    const char* spool;
    uint64_t sent;
    std::size_t file_size;
    uint64_t file;
    std::size_t log_size;
    uint64_t log;
};
constexpr Digests kRecorded[] = {
    {"short", 0x2c10e0cd42ab0bbb, 131072, 0xc532b9a99e3a2e5a, 24752, 0xeaf9688962122a28},
    {"listener", 0x0b36b502800ef772, 36864, 0x5cd5584d957e6b46, 527392, 0x31265c45e9c38053},
    {"held-log", 0x74c19321248034ed, 49152, 0xd27797fd08ce88c0, 321392, 0x9d341c8b0361b86f},
};

uint64_t bytes_digest(const std::string& bytes) {
    rook::Fnv1a h;
    h.add(bytes);
    return h.sum();
}

Digests digests_of(const MadeSpool& made) {
    rook::Fnv1a sent;
    for (const auto& [id, m] : made.sent) {
        sent.add(id);
        sent.add_text(m.from_id);
        sent.add_text(m.body);
        for (int64_t v : {int64_t{m.deferred}, m.ttl_seconds, m.created_min, m.created_max,
                          static_cast<int64_t>(m.fate), int64_t{m.checksum.has_value()},
                          m.checksum.value_or(0)}) {
            sent.add(v);
        }
    }
    return {made.name.c_str(),     sent.sum(), made.bytes.db.size(), bytes_digest(made.bytes.db),
            made.bytes.wal.size(), bytes_digest(made.bytes.wal)};
}

// Stops the target when a spool differs from its record, naming each part
// that changed, with the lines to record when the change is meant.
void check_made(const std::vector<Made>& made) {
    std::string changed;
    std::string lines;
    for (std::size_t i = 0; i < made.size(); ++i) {
        const Digests got = digests_of(made[i].spool);
        char line[200];
        std::snprintf(line, sizeof line, "    {\"%s\", 0x%016llx, %zu, 0x%016llx, %zu, 0x%016llx},\n",
                      got.spool, static_cast<unsigned long long>(got.sent), got.file_size,
                      static_cast<unsigned long long>(got.file), got.log_size,
                      static_cast<unsigned long long>(got.log));
        lines += line;
        const Digests* want = i < std::size(kRecorded) ? &kRecorded[i] : nullptr;
        if (want == nullptr || std::string(want->spool) != got.spool) {
            changed += "  the " + std::string(got.spool) + " spool has no record\n";
            continue;
        }
        const auto part = [&](const char* what, std::size_t got_size, uint64_t got_sum,
                              std::size_t want_size, uint64_t want_sum) {
            if (got_size == want_size && got_sum == want_sum) return;
            char text[240];
            std::snprintf(text, sizeof text,
                          "  the %s spool's %s: %zu bytes, digest %016llx; recorded %zu bytes, "
                          "digest %016llx\n",
                          got.spool, what, got_size, static_cast<unsigned long long>(got_sum),
                          want_size, static_cast<unsigned long long>(want_sum));
            changed += text;
        };
        if (got.sent != want->sent) {
            changed += "  the " + std::string(got.spool) +
                       " spool's messages: another sender, text, id, time or fate\n";
        }
        part("file", got.file_size, got.file, want->file_size, want->file);
        part("log", got.log_size, got.log, want->log_size, want->log);
    }
    if (changed.empty()) return;
    std::fprintf(stderr,
                 "\nthe spools made at start-up are not the ones recorded in %s:\n%s"
                 "Either something that changes from run to run (a clock, a random number, "
                 "a path) reached them, which must be fixed, or the program now writes its "
                 "spools otherwise: then the kept inputs of fuzz/corpus/repair/ damage other "
                 "places than they did, and once that is meant the record becomes\n%s",
                 __FILE__, changed.c_str(), lines.c_str());
    std::abort();
}

const Setup& setup() {
    static const Setup s = [] {
        Setup out;
        // In memory where the system has it: the repair syncs every file
        // it writes, and on a disk that costs most of each run.
        std::error_code ec;
        const fs::path base = fs::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
        std::string tmpl = (base / "rook-fuzz-repair-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        out.dir = tmpl;
        work_dir = tmpl;
        std::atexit([] {
            std::error_code gone;
            fs::remove_all(work_dir, gone);
        });
        // The spool's flag files go to this home tree's rookery.
        ::setenv("TYX_HOME", (out.dir / "home").c_str(), 1);
        out.made.reserve(std::size(kSpoolKinds));
        for (SpoolKind kind : kSpoolKinds) {
            SpoolMaker maker(out.dir / "home" / "rookery",
                             std::string("made-") + spool_kind_name(kind));
            fill_spool(kind, maker);
            std::string error;
            auto spool = maker.finish(spool_kind_name(kind), error);
            if (!spool) {
                std::fprintf(stderr, "making the %s spool failed: %s\n", spool_kind_name(kind),
                             error.c_str());
                std::abort();
            }
            out.made.push_back({std::move(*spool), {}});
            out.made.back().undamaged = look_undamaged(
                out.made.back().spool, out.dir / ("look-" + out.made.back().spool.name));
        }
        check_made(out.made);
        return out;
    }();
    return s;
}

// Choices read from the input, as the header says.
class InputPicks {
  public:
    InputPicks(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    uint32_t pick(uint32_t bound) {
        const int bytes = bound <= 256 ? 1 : bound <= 65536 ? 2 : 4;
        uint32_t v = 0;
        for (int i = 0; i < bytes; ++i) v = (v << 8) | (at_ < size_ ? data_[at_++] : 0);
        return v % bound;
    }

  private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// The inverse: the bytes that make InputPicks choose `value` among `bound`.
void encode(std::string& out, uint32_t value, uint32_t bound) {
    const int bytes = bound <= 256 ? 1 : bound <= 65536 ? 2 : 4;
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

uint32_t be32(const std::string& b, std::size_t at) {
    return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
           (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

// The frames in use of a log: offset, page number, commits.
struct Frame {
    std::size_t offset;
    uint32_t page;
    bool commits;
};
std::vector<Frame> frames_of(const std::string& wal) {
    std::vector<Frame> out;
    if (wal.size() < 32) return out;
    const uint32_t page = be32(wal, 8);
    for (std::size_t at = 32; at + 24 + page <= wal.size(); at += 24 + page) {
        if (wal.compare(at + 8, 8, wal, 16, 8) == 0)
            out.push_back({at, be32(wal, at), be32(wal, at + 4) != 0});
    }
    return out;
}

void write_seed(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Writes the seeds: each kind of damage alone on each spool, a few
// combinations of several, and the combinations a repair has got wrong: a
// flipped bit in the commit frame of the transaction that stored a 6 KB
// message's last page, with later transactions after it; two swapped
// frames and a flipped bit in a third; the table's root page zeroed; four
// damages to the short spool's log and first page at once.
void write_seeds(const fs::path& out_dir) {
    const Setup& s = setup();
    fs::create_directories(out_dir);
    std::mt19937 rng(20240611);
    for (std::size_t m = 0; m < s.made.size(); ++m) {
        const std::string name = s.made[m].spool.name;
        for (uint32_t kind = 0; kind < 9; ++kind) {
            std::string input{static_cast<char>(m), 0};
            encode(input, kind, 9);
            for (int i = 0; i < 12; ++i) input += static_cast<char>(rng() & 0xff);
            std::string kind_name = damage_kind_name(static_cast<DamageKind>(kind));
            std::replace(kind_name.begin(), kind_name.end(), ' ', '-');
            write_seed(out_dir / (name + "-" + kind_name), input);
        }
        for (int n = 2; n <= 4; ++n) {
            std::string input{static_cast<char>(m), static_cast<char>(n - 1)};
            for (int i = 0; i < 16 * n; ++i) input += static_cast<char>(rng() & 0xff);
            write_seed(out_dir / (name + "-" + std::to_string(n) + "-damages"), input);
        }
    }
    // The held log's frames: the 6 KB message's last page is the frame
    // whose page is most of all its filler, the commit frame of its
    // transaction the next that commits.
    const std::size_t held = 2;
    const std::string& wal = s.made[held].spool.bytes.wal;
    const auto frames = frames_of(wal);
    const uint32_t page = wal.size() >= 32 ? be32(wal, 8) : 0;
    const auto count = static_cast<uint32_t>(frames.size());
    for (uint32_t k = 0; k < count; ++k) {
        const std::string body = wal.substr(frames[k].offset + 24, page);
        if (std::count(body.begin(), body.end(), 'c') < static_cast<long>(page / 2)) continue;
        uint32_t commit = k;
        while (commit < count && !frames[commit].commits) ++commit;
        if (commit + 1 >= count) break;
        std::string input{static_cast<char>(held), 0};
        encode(input, static_cast<uint32_t>(DamageKind::FlipFrame), 9);
        encode(input, commit, count);
        encode(input, 0, 8);       // one bit
        encode(input, 700, page);  // at byte 700 of its page
        encode(input, 3, 8);       // bit 3
        write_seed(out_dir / "held-log-flipped-commit-after-6kb", input);
        break;
    }
    if (count >= 4) {
        std::string input{static_cast<char>(held), 1};
        encode(input, static_cast<uint32_t>(DamageKind::SwapFrames), 9);
        encode(input, 1, count);
        encode(input, 1, count - 1);  // with frame 3
        encode(input, static_cast<uint32_t>(DamageKind::FlipFrame), 9);
        encode(input, count - 2, count);
        encode(input, 0, 8);
        encode(input, 123, page);
        encode(input, 5, 8);
        write_seed(out_dir / "held-log-swapped-and-flipped", input);
    }
    // Frames 4 and 1 swapped, page 1 copied over page 10, frame 1 copied
    // over frame 2, page 1 zeroed: a waiting row whose every page is intact
    // comes back.
    write_seed(out_dir / "short-swap-copy-copy-zero",
               std::string("\xc3\xf7\x10\x09\x00\x0c\x00\x27\x47", 9));
    // Frames 37 and 41 swapped, frame 3 (a commit) copied over frame 2,
    // frames 2 and 73 swapped, a bit of page 7 flipped: the copy, out of
    // place where its original fails too, is no commit that makes every page
    // a hole.
    write_seed(out_dir / "held-log-swap-copy-swap-flip",
               std::string("\xfe\xf7\x10\x24\x27\x23\x02\x01\x07\x01\x47\x01\x06", 13));
    std::string root{0, 0};
    encode(root, static_cast<uint32_t>(DamageKind::ZeroPage), 9);
    encode(root, 1, static_cast<uint32_t>(s.made[0].spool.bytes.db.size() / 4096));  // page 2
    write_seed(out_dir / "short-zeroed-root", root);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
    rook::fuzz::repeatable_start(*argv);
    setup();
    if (const char* dir = std::getenv("ROOK_FUZZ_REPAIR_SEEDS")) {
        write_seeds(dir);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    rook::fuzz::reseed_sqlite();
    const Setup& s = setup();
    const Made& made = s.made[data[0] % s.made.size()];
    InputPicks picks(data + 2, size - 2);
    const Damage damage = damage_spool(made.spool.bytes, 1 + data[1] % 4,
                                       [&picks](uint32_t bound) { return picks.pick(bound); });
    const fs::path dir = s.dir / "trial";
    std::error_code ec;
    fs::remove_all(dir, ec);
    const int64_t top = made.undamaged.top;
    const SeenById damaged = sqlite_reads_by_id(damage.bytes, top, dir / "damaged");
    const SeenById damaged_file = sqlite_reads_by_id(damage.bytes, top, dir / "damaged", true);

    const fs::path aside = dir / "aside" / "spool.db.damaged-1";
    write_spool_bytes(aside, damage.bytes);
    const fs::path rookery = dir / "rookery";
    auto recovered = rook::recover_waiting_rows(aside, "fresh", rookery);
    Repaired repaired;
    if (!recovered) {
        repaired.refused = "the repair failed: " + recovered.error();
    } else {
        const rook::SpoolRecovery recovery = recovered.value();
        repaired.pass = recovery.complete;
        repaired.names = [recovery](int64_t id) { return recovery.names(id); };
        if (auto peeked = rook::peek_all("fresh", rookery); !peeked) {
            repaired.refused = peeked.error();
        } else {
            repaired.fresh =
                sqlite_reads_all(rookery / "fresh" / "spool.db", top + 8, dir / "fresh");
        }
    }
    for (const Breach& b : judge_repair(made.undamaged, damage, damaged, damaged_file, repaired)) {
        const std::string text = std::string(oracle_name(b.oracle)) + ": message " +
                                 std::to_string(b.id) + " " + b.why + " (" + made.spool.name +
                                 " spool; " + damage.what + ")";
        rook::fuzz::fail(text.c_str(), __FILE__, __LINE__);
    }
    return 0;
}
