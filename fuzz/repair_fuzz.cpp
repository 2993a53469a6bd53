// The whole repair of a damaged spool (`recover_waiting_rows`), judged by
// the oracles the repair's damage table uses (tests/support/spool_damage.h).
//
// Input: the choices the damage table's generator makes, in its order
// (choose_trial, then damage_spool): the spool (short connections only, a
// listener's kept connection, a reader holding the log), its page size,
// whether an older release shared it, the number of damages (one to
// four), then per damage its kind (in the order of DamageKind) and its
// places. Each choice takes one byte when it is among at most 256 values,
// two among at most 65,536, else four (big-endian), zero once the input
// has run out. Each spool is made by the program's own operations the
// first time an input asks for it.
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
// a fixed seed (again before each spool), so they are the same bytes on
// every run and machine; as each is made its digests are checked against
// the ones recorded below, and a difference stops the target, naming what
// changed. SQLite's generator starts again from its seed before every
// input, so an input is judged alike whatever ran before it.
//
// The seeds of fuzz/corpus/repair/ are written by this target itself (an
// input an exploring run found failing is kept as libFuzzer named it, by
// its SHA-1), and the records of every spool it can make printed:
//   ROOK_FUZZ_REPAIR_SEEDS=fuzz/corpus/repair build/fuzz/fuzz/fuzz_repair -runs=0
//   ROOK_FUZZ_REPAIR_RECORDS=1 build/fuzz/fuzz/fuzz_repair -runs=0

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <initializer_list>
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
    std::deque<Made> made;  // each spool an input asked for
};

// What each spool was when the kept inputs were chosen for it: the
// messages sent into it (ids, senders, texts, times, fates and checksums)
// and its file and log (length, and FNV-1a of the bytes).
struct Digests {
    const char* spool;
    uint64_t sent;
    std::size_t file_size;
    uint64_t file;
    std::size_t log_size;
    uint64_t log;
};
constexpr Digests kRecorded[] = {
    {"short-p512", 0x2c10e0cd42ab0bbb, 114176, 0x6612cfd5c1760c76, 5928, 0x35719e958fcd74e0},
    {"short-p512-older", 0xacb8402b859a7b01, 114176, 0xe0ad0da942a2c87a, 2712, 0x2ee979874524985e},
    {"short-p1024", 0x2c10e0cd42ab0bbb, 114688, 0x4f945b4e246f11ab, 5272, 0xd78ce0321252b66d},
    {"short-p1024-older", 0xacb8402b859a7b01, 114688, 0xcabee70080c7288b, 9464, 0xa7b9cea589e98b60},
    {"short-p2048", 0x2c10e0cd42ab0bbb, 120832, 0x65dff2a12c8376f7, 22824, 0xfc94ccd5097404a8},
    {"short-p2048-older", 0xacb8402b859a7b01, 122880, 0x286bcc3bff3067b3, 18680, 0xbc7396d48a7c0650},
    {"short", 0x2c10e0cd42ab0bbb, 131072, 0xc532b9a99e3a2e5a, 24752, 0xeaf9688962122a28},
    {"short-older", 0xacb8402b859a7b01, 131072, 0x1838cc0f8c0607ee, 12392, 0xab8c13294030c061},
    {"short-p8192", 0x2c10e0cd42ab0bbb, 155648, 0xedd6daa66464f8b9, 73976, 0x231f483dd793c5ca},
    {"short-p8192-older", 0xacb8402b859a7b01, 155648, 0x2deb93a58479c39c, 73976, 0xcf8e54febb71ec75},
    {"short-p16384", 0x2c10e0cd42ab0bbb, 196608, 0x2b940cc0be26876c, 49256, 0xef842595235ac8d7},
    {"short-p16384-older", 0xacb8402b859a7b01, 196608, 0x47c20fa3bd90cbd5, 0, 0xcbf29ce484222325},
    {"short-p32768", 0x2c10e0cd42ab0bbb, 294912, 0x8402b99bb050576a, 295160, 0xb4e0bd271ae9f477},
    {"short-p32768-older", 0xacb8402b859a7b01, 294912, 0x65e6921470671763, 393536, 0x751ec0cb5a159b41},
    {"short-p65536", 0x2c10e0cd42ab0bbb, 458752, 0x3c412d028ef522c3, 590072, 0xc2be180ad00faf43},
    {"short-p65536-older", 0xacb8402b859a7b01, 458752, 0x52a0d81a0d375a5e, 327832, 0x57ac59f2c0d331b6},
    {"listener-p512", 0x0b36b502800ef772, 18944, 0x20d4da5f43e745ed, 167264, 0x6082cd3ebe796612},
    {"listener-p512-older", 0x5eae0ca5a72ff5d7, 104448, 0xb84ee94ff7403846, 6464, 0xabdc5c8bb0cd8a6d},
    {"listener-p1024", 0x0b36b502800ef772, 25600, 0x015acd7046f48b3e, 231640, 0xcd229b1dc3f081b9},
    {"listener-p1024-older", 0x5eae0ca5a72ff5d7, 113664, 0x4f1c1418f7ce410f, 2128, 0x2121ecd81cee9a7f},
    {"listener-p2048", 0x0b36b502800ef772, 30720, 0xd5192dabf7c3152e, 339840, 0x5ea20475baaa2be1},
    {"listener-p2048-older", 0x5eae0ca5a72ff5d7, 120832, 0xc43a2ce83a3a534a, 20752, 0xae0d1269000f573a},
    {"listener", 0x0b36b502800ef772, 36864, 0x5cd5584d957e6b46, 527392, 0x64cf11a68b2b475d},
    {"listener-older", 0x5eae0ca5a72ff5d7, 122880, 0xee722f80d9433c32, 41232, 0x52c0ca48f2857a9a},
    {"listener-p8192", 0x0b36b502800ef772, 57344, 0x261837ee9c922299, 1035248, 0xe7d790c78dc43fd2},
    {"listener-p8192-older", 0x5eae0ca5a72ff5d7, 147456, 0x94f6a8ce3bda843f, 115056, 0xb77c49852113799d},
    {"listener-p16384", 0x0b36b502800ef772, 81920, 0x63f4db54b4daa3f2, 1903360, 0x93271087d3f11de4},
    {"listener-p16384-older", 0x5eae0ca5a72ff5d7, 196608, 0x24ebb5d3f64ce481, 164112, 0xfe82208b901af814},
    {"listener-p32768", 0x0b36b502800ef772, 163840, 0x3864080123d927b2, 3639944, 0x05ca16349bcd62f2},
    {"listener-p32768-older", 0x5eae0ca5a72ff5d7, 294912, 0x2d656a1d8709e9b3, 0, 0xcbf29ce484222325},
    {"listener-p65536", 0x0b36b502800ef772, 327680, 0x54bef4363b588b41, 7211632, 0x9cd4917efe40cf96},
    {"listener-p65536-older", 0x5eae0ca5a72ff5d7, 524288, 0xedfb17c58e2f4325, 327832, 0x9d2efcf7b888cf57},
    {"held-log-p512", 0x74c19321248034ed, 29184, 0xad2c0fac5dfba921, 113664, 0x073bf78a129bbd0a},
    {"held-log-p512-older", 0x08f4ddac8c6732c2, 29184, 0x1b8d07b4b46f82ed, 130816, 0xaff9d953992ae0a8},
    {"held-log-p1024", 0x74c19321248034ed, 30720, 0xe2641d8cf13ea7e9, 147800, 0x299b4f440458619b},
    {"held-log-p1024-older", 0x08f4ddac8c6732c2, 30720, 0x8c688bcda2226ab1, 185528, 0xca206e06aa73a596},
    {"held-log-p2048", 0x74c19321248034ed, 36864, 0xbd944732897faa66, 209304, 0x5c56b25cabf6f9bd},
    {"held-log-p2048-older", 0x08f4ddac8c6732c2, 36864, 0x3fe6d2d56c530e90, 254888, 0x0734e2a4fd91379d},
    {"held-log", 0x74c19321248034ed, 49152, 0xd27797fd08ce88c0, 321392, 0x56d609ff26ecfb01},
    {"held-log-older", 0x08f4ddac8c6732c2, 49152, 0x4fdccd876dec63d8, 379072, 0x01099ee226936404},
    {"held-log-p8192", 0x74c19321248034ed, 65536, 0xeac7665884625c7c, 575152, 0x6eefc41545079dd5},
    {"held-log-p8192-older", 0x08f4ddac8c6732c2, 65536, 0x24749cfc1874cd02, 690176, 0xbc3e39c8baf72bb2},
    {"held-log-p16384", 0x74c19321248034ed, 114688, 0xd4154f71f57b03d7, 984512, 0xad6ea62e73c7e77a},
    {"held-log-p16384-older", 0x08f4ddac8c6732c2, 114688, 0x04d4ffc1cfb26d20, 1214224, 0x9719f7a94d8a56f9},
    {"held-log-p32768", 0x74c19321248034ed, 163840, 0x88c43769ce2ae251, 1836384, 0x5c79e0750009d0d5},
    {"held-log-p32768-older", 0x08f4ddac8c6732c2, 163840, 0x4148fca7939ab67e, 2262680, 0x47a91088b305d9f3},
    {"held-log-p65536", 0x74c19321248034ed, 327680, 0x38948f791e7a0a36, 3474712, 0xd93ca9a4b8761876},
    {"held-log-p65536-older", 0x08f4ddac8c6732c2, 327680, 0xae311ee49c86533d, 4261432, 0xb166837a620fe8da},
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

// The line that records `got` in kRecorded.
std::string record_line(const Digests& got) {
    char line[240];
    std::snprintf(line, sizeof line, "    {\"%s\", 0x%016llx, %zu, 0x%016llx, %zu, 0x%016llx},\n",
                  got.spool, static_cast<unsigned long long>(got.sent), got.file_size,
                  static_cast<unsigned long long>(got.file), got.log_size,
                  static_cast<unsigned long long>(got.log));
    return line;
}

// Stops the target when a spool differs from its record, naming each part
// that changed, with the line to record when the change is meant.
void check_made(const Made& made) {
    const Digests got = digests_of(made.spool);
    const Digests* want = nullptr;
    for (const Digests& d : kRecorded) {
        if (std::string(d.spool) == got.spool) want = &d;
    }
    std::string changed;
    if (want == nullptr) {
        changed = "  the " + std::string(got.spool) + " spool has no record\n";
    } else {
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
                 "\nthe spool made is not the one recorded in %s:\n%s"
                 "Either something that changes from run to run (a clock, a random number, "
                 "a path) reached it, which must be fixed, or the program now writes its "
                 "spools otherwise: then the kept inputs of fuzz/corpus/repair/ damage other "
                 "places than they did, and once that is meant its record becomes\n%s"
                 "(ROOK_FUZZ_REPAIR_RECORDS=1 prints every spool's)\n",
                 __FILE__, changed.c_str(), record_line(got).c_str());
    std::abort();
}

Setup& setup() {
    static Setup s = [] {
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
        return out;
    }();
    return s;
}

// The spool of `shape`, made the first time it is asked for, from SQLite's
// seed, and checked against its record unless `unchecked`.
const Made& made_for(const SpoolShape& shape, bool unchecked = false) {
    Setup& s = setup();
    const std::string name = spool_shape_name(shape);
    for (const Made& m : s.made) {
        if (m.spool.name == name) return m;
    }
    rook::fuzz::reseed_sqlite();
    SpoolMaker maker(s.dir / "home" / "rookery", "made-" + name);
    fill_spool(shape, maker);
    std::string error;
    auto spool = maker.finish(name, error);
    if (!spool) {
        std::fprintf(stderr, "making the %s spool failed: %s\n", name.c_str(), error.c_str());
        std::abort();
    }
    s.made.push_back({std::move(*spool), {}});
    Made& made = s.made.back();
    made.undamaged = look_undamaged(made.spool, s.dir / ("look-" + name));
    if (!unchecked) check_made(made);
    return made;
}

// Every shape a trial can choose.
std::vector<SpoolShape> every_shape() {
    std::vector<SpoolShape> out;
    for (SpoolKind kind : kSpoolKinds) {
        for (uint32_t size = 512; size <= 65536; size *= 2) {
            for (bool older : {false, true}) out.push_back({kind, size, older});
        }
    }
    return out;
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

// The choices of choose_trial for `shape` and `damages`.
std::string trial_bytes(const SpoolShape& shape, std::size_t damages) {
    std::string out;
    uint32_t kind = 0;
    while (kSpoolKinds[kind] != shape.kind) ++kind;
    encode(out, kind, static_cast<uint32_t>(std::size(kSpoolKinds)));
    uint32_t size = 0;
    while (size < 7 && (uint32_t{512} << size) != shape.page_size) ++size;
    encode(out, shape.page_size == 4096 ? 0 : 8 + size, 16);
    encode(out, shape.older ? 1 : 0, 2);
    encode(out, static_cast<uint32_t>(damages - 1), 4);
    return out;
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

// Writes the seeds: each kind of damage alone on each of the three spools
// of the program's page size, a few combinations of several, each kind on
// spools of other page sizes that an older release shared, and the
// combinations a repair has got wrong: a flipped bit in the commit frame of
// the transaction that stored a 6 KB message's last page, with later
// transactions after it; two swapped frames and a flipped bit in a third;
// the table's root page zeroed; four damages to the short spool's log and
// first page at once; the last commit frame moved by a swap and written
// over by a copy; the short spool's first frame moved away by a swap, or
// copied over, among other damage to its log.
void write_seeds(const fs::path& out_dir) {
    fs::create_directories(out_dir);
    std::mt19937 rng(20240611);
    const auto damage_name = [](uint32_t kind) {
        std::string name = damage_kind_name(static_cast<DamageKind>(kind));
        std::replace(name.begin(), name.end(), ' ', '-');
        return name;
    };
    for (SpoolKind kind : kSpoolKinds) {
        const SpoolShape shape{kind};
        const std::string name = spool_shape_name(shape);
        for (uint32_t damage = 0; damage < kDamageKinds; ++damage) {
            std::string input = trial_bytes(shape, 1);
            encode(input, damage, kDamageKinds);
            for (int i = 0; i < 12; ++i) input += static_cast<char>(rng() & 0xff);
            write_seed(out_dir / (name + "-" + damage_name(damage)), input);
        }
        for (std::size_t n = 2; n <= 4; ++n) {
            std::string input = trial_bytes(shape, n);
            for (std::size_t i = 0; i < 16 * n; ++i) input += static_cast<char>(rng() & 0xff);
            write_seed(out_dir / (name + "-" + std::to_string(n) + "-damages"), input);
        }
    }
    // Every other page size, with an older release's rows and loose
    // deletes: one spool per size, each kind once among them.
    uint32_t damage = 0;
    for (uint32_t size = 512; size <= 65536; size *= 2) {
        if (size == 4096) continue;
        for (SpoolKind kind : kSpoolKinds) {
            const SpoolShape shape{kind, size, true};
            std::string input = trial_bytes(shape, 1);
            encode(input, damage, kDamageKinds);
            for (int i = 0; i < 12; ++i) input += static_cast<char>(rng() & 0xff);
            write_seed(out_dir / (spool_shape_name(shape) + "-" + damage_name(damage)), input);
            damage = (damage + 1) % kDamageKinds;
        }
    }
    // The held log's frames: the 6 KB message's last page is the frame
    // whose page is most of all its filler, the commit frame of its
    // transaction the next that commits.
    const SpoolShape held{SpoolKind::HeldLog};
    const std::string& wal = made_for(held).spool.bytes.wal;
    const auto frames = frames_of(wal);
    const uint32_t page = wal.size() >= 32 ? be32(wal, 8) : 0;
    const auto count = static_cast<uint32_t>(frames.size());
    for (uint32_t k = 0; k < count; ++k) {
        const std::string body = wal.substr(frames[k].offset + 24, page);
        if (std::count(body.begin(), body.end(), 'c') < static_cast<long>(page / 2)) continue;
        uint32_t commit = k;
        while (commit < count && !frames[commit].commits) ++commit;
        if (commit + 1 >= count) break;
        std::string input = trial_bytes(held, 1);
        encode(input, static_cast<uint32_t>(DamageKind::FlipFrame), kDamageKinds);
        encode(input, commit, count);
        encode(input, 0, 8);       // one bit
        encode(input, 700, page);  // at byte 700 of its page
        encode(input, 3, 8);       // bit 3
        write_seed(out_dir / "held-log-flipped-commit-after-6kb", input);
        break;
    }
    if (count >= 4) {
        std::string input = trial_bytes(held, 2);
        encode(input, static_cast<uint32_t>(DamageKind::SwapFrames), kDamageKinds);
        encode(input, 1, count);
        encode(input, 1, count - 1);  // with frame 3
        encode(input, static_cast<uint32_t>(DamageKind::FlipFrame), kDamageKinds);
        encode(input, count - 2, count);
        encode(input, 0, 8);
        encode(input, 123, page);
        encode(input, 5, 8);
        write_seed(out_dir / "held-log-swapped-and-flipped", input);
    }
    // The short spool: 32 pages of 4096 bytes, 6 frames in its log.
    const SpoolShape short_spool{SpoolKind::Short};
    const auto short_pages =
        static_cast<uint32_t>(made_for(short_spool).spool.bytes.db.size() / 4096);
    const auto short_frames =
        static_cast<uint32_t>(frames_of(made_for(short_spool).spool.bytes.wal).size());
    const auto damages = [&](std::size_t n, const std::vector<std::pair<uint32_t, uint32_t>>& picks) {
        std::string input = trial_bytes(short_spool, n);
        for (const auto& [value, bound] : picks) encode(input, value, bound);
        return input;
    };
    const uint32_t kinds = kDamageKinds;
    const auto kind_of = [](DamageKind k) { return static_cast<uint32_t>(k); };
    // Frames 4 and 1 swapped, page 1 copied over page 10, frame 1 copied
    // over frame 2, page 1 zeroed: a waiting row whose every page is intact
    // comes back.
    write_seed(out_dir / "short-swap-copy-copy-zero",
               damages(4, {{kind_of(DamageKind::SwapFrames), kinds},
                           {3, short_frames},
                           {0, short_frames - 1},
                           {kind_of(DamageKind::CopyPage), kinds},
                           {0, short_pages},
                           {8, short_pages - 1},
                           {kind_of(DamageKind::CopyFrame), kinds},
                           {0, short_frames},
                           {0, short_frames - 1},
                           {kind_of(DamageKind::ZeroPage), kinds},
                           {0, short_pages}}));
    // Frames 1 and 6 (the last commit) swapped, frame 6 copied over frame
    // 1, page 1 zeroed twice.
    write_seed(out_dir / "short-last-commit-swapped-then-copied-over",
               damages(4, {{kind_of(DamageKind::SwapFrames), kinds},
                           {0, short_frames},
                           {4, short_frames - 1},
                           {kind_of(DamageKind::CopyFrame), kinds},
                           {5, short_frames},
                           {0, short_frames - 1}}));
    write_seed(out_dir / "short-zeroed-root",
               damages(1, {{kind_of(DamageKind::ZeroPage), kinds}, {1, short_pages}}));  // page 2
    // Frames of pages 3 and 4 (the log holds two transactions of pages 3,
    // 4 and 32) moved and written over, so that the frame written right
    // after the header lies away from the first place, or a copy of it
    // stands for its damaged original: message 55, on the second
    // transaction's page 32, was lost.
    // Each damage's picks: for a copy or a swap, a frame, then another
    // among the rest; for a flip, the frame, then each bit's byte and bit.
    const uint32_t page_bytes = 4096;
    const auto copy_frame = [&](uint32_t from, uint32_t over) {
        return std::vector<std::pair<uint32_t, uint32_t>>{
            {kind_of(DamageKind::CopyFrame), kinds}, {from, short_frames}, {over, short_frames - 1}};
    };
    const auto swap_frames = [&](uint32_t a, uint32_t b) {
        return std::vector<std::pair<uint32_t, uint32_t>>{
            {kind_of(DamageKind::SwapFrames), kinds}, {a, short_frames}, {b, short_frames - 1}};
    };
    // The bits (byte, bit) flipped in the page of frame `k`.
    const auto flip_frame = [&](uint32_t k, const std::vector<std::pair<uint32_t, uint32_t>>& bits) {
        std::vector<std::pair<uint32_t, uint32_t>> out{{kind_of(DamageKind::FlipFrame), kinds},
                                                       {k, short_frames},
                                                       {static_cast<uint32_t>(bits.size() - 1), 8}};
        for (const auto& [byte, bit] : bits) {
            out.emplace_back(byte, page_bytes);
            out.emplace_back(bit, 8);
        }
        return out;
    };
    const auto joined = [](std::initializer_list<std::vector<std::pair<uint32_t, uint32_t>>> parts) {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    const std::vector<std::pair<uint32_t, uint32_t>> zero_page_6 = {
        {kind_of(DamageKind::ZeroPage), kinds}, {5, short_pages}};
    write_seed(out_dir / "short-copy-zero-flip-swap",
               damages(4, joined({copy_frame(3, 3), zero_page_6, flip_frame(1, {{0, 0}}),
                                  swap_frames(3, 0)})));
    write_seed(out_dir / "short-copy-zero-flip2-swap",
               damages(4, joined({copy_frame(3, 3), zero_page_6,
                                  flip_frame(1, {{3351, 0}, {4085, 4}}), swap_frames(3, 0)})));
    write_seed(out_dir / "short-swap-copy-copy-swap",
               damages(4, joined({swap_frames(4, 0),
                                  {{kind_of(DamageKind::CopyPage), kinds},
                                   {18, short_pages},
                                   {17, short_pages - 1}},
                                  copy_frame(1, 0),
                                  {{kind_of(DamageKind::SwapPages), kinds},
                                   {26, short_pages},
                                   {14, short_pages - 1}}})));
    write_seed(out_dir / "short-copy-copy-flip-swap",
               damages(4, joined({copy_frame(5, 4), copy_frame(0, 0), flip_frame(0, {{0, 0}}),
                                  swap_frames(3, 1)})));
    write_seed(out_dir / "short-swap-flip-swap-copy",
               damages(4, joined({{{kind_of(DamageKind::SwapPages), kinds},
                                   {10, short_pages},
                                   {8, short_pages - 1}},
                                  flip_frame(1, {{1024, 1}, {3699, 3}, {3848, 0}, {1331, 1}}),
                                  swap_frames(3, 0), copy_frame(5, 4)})));
    // A file grown past its last whole page, its page 1 zeroed, on spools
    // of large pages an older release shared: no page size divides the
    // file's length. Page 2 copied over page 1 first; or the header's
    // first freelist page flipped between two zeroings.
    const auto picked = [&](const SpoolShape& shape, std::size_t n,
                            const std::vector<std::pair<uint32_t, uint32_t>>& picks) {
        std::string input = trial_bytes(shape, n);
        for (const auto& [value, bound] : picks) encode(input, value, bound);
        return input;
    };
    write_seed(out_dir / "short-p16384-older-grown-copied-zeroed",
               picked({SpoolKind::Short, 16384, true}, 3,
                      {{kind_of(DamageKind::GrowFile), kinds},
                       {5145, 16383},
                       {kind_of(DamageKind::CopyPage), kinds},
                       {1, 12},
                       {0, 11},
                       {kind_of(DamageKind::ZeroPage), kinds},
                       {0, 12}}));
    write_seed(out_dir / "listener-p32768-older-grown-zeroed-freelist",
               picked({SpoolKind::Listener, 32768, true}, 4,
                      {{kind_of(DamageKind::GrowFile), kinds},
                       {27880, 32767},
                       {kind_of(DamageKind::ZeroPage), kinds},
                       {0, 9},
                       {kind_of(DamageKind::FlipHeader), kinds},
                       {2, 5},
                       {0, 1},
                       {18, 32},
                       {kind_of(DamageKind::SwapFrames), kinds},
                       {0, 4},
                       {0, 9}}));
    // The held log as the target makes it: frames 37 and 41 swapped, frame 3
    // (a commit) copied over frame 2, frames 2 and 73 swapped, a bit of page 7
    // flipped: the copy, out of place where its original fails too, is no
    // commit that makes every page a hole.
    if (count >= 4) {
        const auto held_pages =
            static_cast<uint32_t>(made_for(held).spool.bytes.db.size() / page);
        std::string input = trial_bytes(held, 4);
        encode(input, static_cast<uint32_t>(DamageKind::SwapFrames), kDamageKinds);
        encode(input, 36, count);
        encode(input, 39, count - 1);
        encode(input, static_cast<uint32_t>(DamageKind::CopyFrame), kDamageKinds);
        encode(input, 2, count);
        encode(input, 1, count - 1);
        encode(input, static_cast<uint32_t>(DamageKind::SwapFrames), kDamageKinds);
        encode(input, 1, count);
        encode(input, 71, count - 1);
        encode(input, static_cast<uint32_t>(DamageKind::FlipPage), kDamageKinds);
        encode(input, 6, held_pages);
        write_seed(out_dir / "held-log-swap-copy-swap-flip", input);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
    rook::fuzz::repeatable_start(*argv);
    setup();
    if (const char* dir = std::getenv("ROOK_FUZZ_REPAIR_SEEDS")) {
        write_seeds(dir);
        std::exit(0);
    }
    if (std::getenv("ROOK_FUZZ_REPAIR_RECORDS") != nullptr) {
        for (const SpoolShape& shape : every_shape()) {
            std::fputs(record_line(digests_of(made_for(shape, true).spool)).c_str(), stdout);
        }
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InputPicks picks(data, size);
    const Pick pick = [&picks](uint32_t bound) { return picks.pick(bound); };
    const TrialChoice choice = choose_trial(pick);
    const Setup& s = setup();
    const Made& made = made_for(choice.shape);
    rook::fuzz::reseed_sqlite();
    const Damage damage = damage_spool(made.spool.bytes, choice.damages, pick);
    const fs::path dir = s.dir / "trial";
    std::error_code ec;
    fs::remove_all(dir, ec);
    const int64_t top = made.undamaged.top;
    const SeenById damaged = sqlite_reads_by_id(damage.bytes, top, dir / "damaged");
    const SeenById damaged_file = sqlite_reads_by_id(damage.bytes, top, dir / "damaged", true);
    const std::string damaged_schema = sqlite_schema_words(damage.bytes, dir / "schema");

    const fs::path aside = dir / "aside" / "spool.db.damaged-1";
    write_spool_bytes(aside, damage.bytes);
    const fs::path rookery = dir / "rookery";
    auto recovered = rook::recover_waiting_rows(aside, "fresh", rookery);
    Repaired repaired;
    if (!recovered) {
        repaired.refused = "the repair failed: " + recovered.error();
    } else {
        const rook::SpoolRecovery& recovery = recovered.value();
        repaired.pass = recovery.complete;
        repaired.names = ids_named_in({recovery.unread, recovery.requeued});
        if (recovery.sequence_damaged) {
            repaired.ids_again_from = recovery.highest_id.value_or(0) + 1;
        }
        read_repaired(repaired, "fresh", rookery, dir, top);
    }
    for (const Breach& b : judge_repair(made.undamaged, damage, damaged, damaged_file,
                                        damaged_schema, repaired)) {
        const std::string text = std::string(oracle_name(b.oracle)) + ": message " +
                                 std::to_string(b.id) + " " + b.why + " (" + made.spool.name +
                                 " spool; " + damage.what + ")";
        rook::fuzz::fail(text.c_str(), __FILE__, __LINE__);
    }
    return 0;
}
