/*
 * Tests the reminder code in two layers. The first tests call the time parser, the check for
 * shell-rewritten paths and the body resolver in-process, mostly through tables of input and exact
 * result. The later ones run the new-alarm command as a child process on a temporary home, then
 * compare its exit code, output and error text with what the pulse file holds. That file is the
 * state the test process, the command and, in the last test, a running listener share, so tests
 * seed it before the command runs and load it again afterwards.
 */
#include "reminders/new_alarm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>
#include <set>

#include "common/home/paths.h"
#include "common/records/time.h"
#include "support/msg_support.h"
#include "reminders/pulse.h"
#include "support/test_env.h"

namespace rook::test {
namespace {

using new_alarm::PulseEntry;

TEST(ParseTimeSpec, RelativeFormsCountFromNow) {
    struct Case {
        const char* spec;
        int64_t offset;
    };
    // Hours and minutes each carry their own sign and are summed: +1h-30m is 3600 - 1800 = 1800,
    // and +1h90m is 3600 + 5400 = 9000, so minutes above 59 are accepted. A negative total such as
    // +-5m gives a time in the past, not an error.
    const Case cases[] = {
        {"+30m", 1800},   {"+1h30m", 5400},  {"+2h", 7200},     {"+90m", 5400},
        {"+1h90m", 9000}, {"+-5m", -300},    {"+1h+30m", 5400}, {"+0m", 0},
        {"+-1h", -3600},  {"+1h-30m", 1800}, {"+007m", 420},
    };
    for (const auto& c : cases) {
        // The parser reads the clock itself, so its exact now is unknown here. Reading the clock
        // on both sides brackets it: the result must lie between before + offset and after +
        // offset, even when a second ticks over during the call.
        const int64_t before = rook::now_secs();
        const auto due = new_alarm::parse_time_spec(c.spec);
        const int64_t after = rook::now_secs();
        // The streamed text is evaluated only when the assertion fails, so error() is asked for
        // only on a failed result. Being an ASSERT, it also leaves the test before value() is read
        // from a result that has none.
        ASSERT_TRUE(due) << c.spec << ": " << due.error();
        EXPECT_GE(due.value(), before + c.offset) << c.spec;
        EXPECT_LE(due.value(), after + c.offset) << c.spec;
    }
}

TEST(ParseTimeSpec, RefusalsNameTheirReason) {
    const std::string relative = ": expected +Nm, +Nh, or +NhMm";
    const std::string absolute =
        ": expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, +2h, +1h30m)";
    struct Case {
        const char* spec;
        std::string error;
    };
    // The texts are compared in full, quoting included. A spec that fits no relative form is
    // quoted with its plus sign, but +1h30, which has hours and then digits without a unit, is
    // quoted as '1h30'. A bad minutes part quotes everything after the plus, hours too, as in
    // '1h3xm'. Text starting with a plus gets the short list of forms, other text the one that
    // includes ISO-8601.
    const Case cases[] = {
        {"bad", "unrecognized time spec 'bad'" + absolute},
        {"", "unrecognized time spec ''" + absolute},
        {"+xyz", "unrecognized time spec '+xyz'" + relative},
        {"+", "unrecognized time spec '+'" + relative},
        {"+1H", "unrecognized time spec '+1H'" + relative},
        {"+30", "unrecognized time spec '+30'" + relative},
        {"+1h30", "unrecognized time spec '1h30'" + relative},
        {"+m", "invalid minutes in 'm'"},
        {"+-m", "invalid minutes in '-m'"},
        {"+1hm", "invalid minutes in '1hm'"},
        {"+1h3xm", "invalid minutes in '1h3xm'"},
        {"+ 5m", "invalid minutes in ' 5m'"},
        {"+h", "invalid hours in 'h'"},
        {"+-h", "invalid hours in '-h'"},
        {"+1.5h", "invalid hours in '1.5h'"},
        {"+99999999999999999999h", "invalid hours in '99999999999999999999h'"},
        {"2026-03-29", "unrecognized time spec '2026-03-29'" + absolute},
        {"2026-02-30T10:00:00", "unrecognized time spec '2026-02-30T10:00:00'" + absolute},
        {"2026-03-29T15:30:00Zx", "unrecognized time spec '2026-03-29T15:30:00Zx'" + absolute},
        // Beyond 64 bits: a product or the sum with now would wrap.
        {"+9223372036854775807h", "invalid hours in '9223372036854775807h'"},
        {"+2562047788015215h", "invalid hours in '2562047788015215h'"},
        {"+-9223372036854775808h", "invalid hours in '-9223372036854775808h'"},
        {"+153722867280912931m", "invalid minutes in '153722867280912931m'"},
        {"+0h9223372036854775807m", "invalid minutes in '0h9223372036854775807m'"},
    };
    // The two overflow limits differ. 2562047788015215 hours times 3600 is 9223372036854774000,
    // which still fits in 64 bits and overflows only once now is added. 153722867280912931 minutes
    // times 60 is 9223372036854775860, already past the maximum of 9223372036854775807.
    for (const auto& c : cases) {
        const auto due = new_alarm::parse_time_spec(c.spec);
        ASSERT_FALSE(due) << c.spec << " gave " << due.value();
        EXPECT_EQ(due.error(), c.error) << c.spec;
    }
}

TEST(ParseTimeSpec, AbsoluteTimes) {
    // Specs without an offset are read as local time in this process, so the zone must be fixed
    // before the first parse. Without it the local rows and the two ambiguous ones would depend on
    // the machine running the test.
    ScopedEnv tz("TZ", "America/Los_Angeles");
    struct Case {
        const char* spec;
        int64_t epoch;
    };
    // An explicit offset is subtracted to reach UTC: 15:30 at +02:00 is 7200 seconds earlier than
    // 15:30Z, and at -07:00 it is 25200 later. The letters T and Z may be lower case, a space may
    // replace the T, and a fraction is dropped, not rounded: .999 leaves the second unchanged. The
    // 1969 row shows that a result of 0 is a valid time and not a failure.
    const Case cases[] = {
        {"2026-03-29T15:30:00Z", 1774798200},
        {"2026-03-29t15:30:00z", 1774798200},
        {"2026-03-29 15:30:00.999Z", 1774798200},
        {"2026-03-29T15:30:00+02:00", 1774798200 - 7200},
        {"2026-03-29T15:30:00-07:00", 1774798200 + 25200},
        // Local wall-clock times: daylight saving time in March, standard in December.
        {"2026-03-29T15:30:00", 1774798200 + 25200},
        {"2026-12-01T08:00:00", 1796112000 + 28800},
        {"1969-12-31T16:00:00", 0},
    };
    for (const auto& c : cases) {
        const auto due = new_alarm::parse_time_spec(c.spec);
        ASSERT_TRUE(due) << c.spec << ": " << due.error();
        EXPECT_EQ(due.value(), c.epoch) << c.spec;
    }
    // An hour skipped in spring and one repeated in autumn name no single instant.
    for (const char* spec : {"2026-03-08T02:30:00", "2026-11-01T01:30:00"}) {
        // In this zone the clock jumps from 02:00 to 03:00 on 8 March 2026, so 02:30 never occurs,
        // and it falls back from 02:00 to 01:00 on 1 November, so 01:30 occurs twice. Both get the
        // same error, where picking one reading could fire a reminder an hour off.
        const auto due = new_alarm::parse_time_spec(spec);
        ASSERT_FALSE(due) << spec;
        EXPECT_EQ(due.error(), "ambiguous local datetime '" + std::string(spec) + "'");
    }
}

TEST(IsMsysMangled, ShellRewrittenPathsOnly) {
    struct Case {
        const char* body;
        bool mangled;
    };
    // A path is flagged by its beginning or by a marker inside it, and letter case counts in
    // places: /c/ is flagged but /C/ is not, and Program Files/Git is flagged but program
    // files/git is not. Leading blanks do not hide a match. A plain drive path such as
    // C:/Users/me/notes.txt passes, and so does a slash command such as /zan-plan-phase, which
    // users do want to store as a reminder.
    const Case cases[] = {
        {"/usr/local/bin/foo", true},
        {"/mingw64/bin/bar", true},
        {"/mingw32/bin/bar", true},
        {"/c/Users/x", true},
        {"/d/work", true},
        {"  /c/Users/x", true},
        {"C:/Program Files/Git/zan-plan-phase 19", true},
        {"D:/Program Files/Git/foo", true},
        {"C:/Users/me/zan-audit-uat", true},
        {"C:/tmp/tyx:live-foo", true},
        {"c:/Users/me/.CLAUDE/x", false},
        {"c:/Users/me/Claude", true},
        {"e:/home/x/claude", true},
        {"C:/Users/me/ZAN-plan", true},
        {"C:/program files/git/foo", false},
        {"C:/Users/me/notes.txt", false},
        {"/C/Users/x", false},
        {"/e/work", false},
        {"Check if CI pipeline finished", false},
        {"Review PR #42 before EOD", false},
        {"/zan-plan-phase 19 --research", false},
        {"//zan-plan-phase 19", false},
        {"C:", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(new_alarm::is_msys_mangled(c.body), c.mangled) << "'" << c.body << "'";
    }
}

// Needs the temporary home only as a place for the message files; the resolver is called directly,
// without the command.
class ResolveBody : public TempHomeTest {};

TEST_F(ResolveBody, WordsFirstThenTheMessageFile) {
    const fs::path file = home() / "body.txt";
    const fs::path missing = home() / "missing.txt";
    const fs::path empty = home() / "empty.txt";
    const fs::path blanks = home() / "blanks.txt";
    write_file(file, "from file\r\n\n");
    write_file(empty, "\r\n");
    write_file(blanks, "  \n");
    struct Case {
        std::vector<std::string> words;
        std::optional<fs::path> file;
        bool ok;
        std::string text;  // the body, or the error
    };
    const std::string prefix = "NEW-ALARM-INVALID: ";
    // Words are joined with one space and not trimmed, so " padded " and "x" give two spaces
    // before the x. If the joined words are blank, the file is used instead. Line ends at the end
    // of the file are cut, so "\r\n" alone counts as empty, while a file holding two spaces and a
    // newline is accepted as a body of two spaces.
    const Case cases[] = {
        {{"hello", "world"}, file, true, "hello world"},
        {{" padded ", "x"}, std::nullopt, true, " padded  x"},
        {{}, file, true, "from file"},
        {{"  ", ""}, file, true, "from file"},
        {{}, blanks, true, "  "},
        {{}, empty, false, prefix + "message file " + empty.string() + " is empty"},
        {{},
         missing,
         false,
         prefix + "cannot read message file " + missing.string() + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        const auto body = new_alarm::resolve_body(c.words, c.file);
        // Stops here on a mismatch, because the next line picks value() or error() by the expected
        // outcome and would otherwise ask for the side the result does not hold.
        ASSERT_EQ(body.ok(), c.ok) << c.text;
        EXPECT_EQ(c.ok ? body.value() : body.error(), c.text);
    }
}

// The command, run as its own process.
class NewAlarmCommand : public TempHomeTest {
  protected:
    // Loads the file afresh on each call, so it shows what the child process stored. Only the
    // entries are kept from the returned pair.
    std::vector<PulseEntry> entries() {
        return new_alarm::load_with_mtime(pulse_file("alice")).first;
    }
};

TEST_F(NewAlarmCommand, AppendsAfterTheEntriesAlreadyThere) {
    // alice is a live agent's perch: no warning.
    ASSERT_EQ(run_rook({"setup", "alice", "live"}).exit_code, 0);
    // The seeded entry is long past due, but no listener runs in this test, so it has to stay in
    // first place with the new one after it. Storing a reminder must neither fire nor drop old
    // entries.
    new_alarm::write_back(pulse_file("alice"), {{1700000000, "older"}});
    const int64_t before = rook::now_secs();
    auto r = run_rook({"new-alarm", "alice", "+30m", "--", "check", "CI"});
    const int64_t after = rook::now_secs();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto now = entries();
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[0], (PulseEntry{1700000000, "older"}));
    EXPECT_EQ(now[1].message, "check CI");
    EXPECT_GE(now[1].epoch, before + 1800);
    EXPECT_LE(now[1].epoch, after + 1800);
    // The expected line is built from the stored epoch, not from a computed one, so the time the
    // user is told must be exactly the time in the file.
    EXPECT_EQ(r.out, "Alarm for alice due " + format_local_rfc3339(now[1].epoch) + " (epoch " +
                         std::to_string(now[1].epoch) + ")\n");
    EXPECT_EQ(r.err, "");

    // The file and standard input are the other two sources.
    write_file(home() / "m.txt", "/zan-plan-phase 19\n");
    // The body starts with a slash and must still pass the check for rewritten paths. The spec is
    // absolute, so the stored epoch can be compared exactly: 2030-01-01T00:00:00Z is 1893456000.
    r = run_rook({"new-alarm", "alice", "2030-01-01T00:00:00Z", "--message-file",
                  (home() / "m.txt").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    RunOptions piped;
    piped.stdin_text = "from stdin\n";
    // With neither words nor a message file given, the command takes the body from standard input
    // and cuts the final newline as it does for a file.
    r = run_rook({"new-alarm", "alice", "+1h"}, piped);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    now = entries();
    ASSERT_EQ(now.size(), 4u);
    EXPECT_EQ(now[2], (PulseEntry{1893456000, "/zan-plan-phase 19"}));
    EXPECT_EQ(now[3].message, "from stdin");
}

// Only a live agent's listener fires reminders: one for an ordinary perch
// or a name nobody set up is kept all the same, with a warning that names
// the id. A time already past is due now, and the line says so.
TEST_F(NewAlarmCommand, ATargetThatIsNoLiveAgentIsNamedAndItsReminderKept) {
    ASSERT_EQ(run_rook({"setup", "bob"}).exit_code, 0);
    struct Case {
        std::string id;
        std::string why;
    };
    // Both rows must succeed with exit code 0, and only the reason in the warning differs: bob was
    // set up without the live argument, and nosuch was never set up at all. The second reason also
    // names the home tree and the variable it came from, so a reminder sent to the wrong home can
    // be noticed.
    const Case cases[] = {
        {"bob", "'bob' is a listener perch, not a live agent's"},
        {"nosuch", "no perch 'nosuch' is set up in the home tree " + home().string() +
                       " (from TYX_HOME)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const ProcResult r = run_rook({"new-alarm", c.id, "+1h", "--", "check", "CI"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with("Alarm for " + c.id + " due ")) << r.out;
        EXPECT_EQ(r.err, "WARNING: the reminder for '" + c.id +
                             "' is stored, but it fires only while '" + c.id +
                             "' runs as a live agent: " + c.why +
                             "; only a live agent's listener fires reminders: `rook live start " +
                             c.id + "` makes '" + c.id + "' one, and `rook poll " + c.id +
                             " --live` is its listener\n");
        const auto kept = new_alarm::load_with_mtime(pulse_file(c.id)).first;
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].message, "check CI");
    }

    ASSERT_EQ(run_rook({"setup", "alice", "live"}).exit_code, 0);
    for (const std::string& past : {std::string("+-5m"), std::string("2020-01-01T00:00:00Z")}) {
        SCOPED_TRACE(past);
        const ProcResult r = run_rook({"new-alarm", "alice", past, "--", "overdue"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const auto kept = entries();
        ASSERT_FALSE(kept.empty());
        // Both rounds append to the same file, so the entry just added is the last one. A past due
        // time changes the wording to "due now (...)", while the epoch is stored as given and not
        // moved up to the present.
        EXPECT_EQ(r.out, "Alarm for alice due now (" + format_local_rfc3339(kept.back().epoch) +
                             ", epoch " + std::to_string(kept.back().epoch) + ")\n");
        EXPECT_LT(kept.back().epoch, rook::now_secs());
    }
}

TEST_F(NewAlarmCommand, RefusalsLeaveThePulseFileAsItWas) {
    // Seeding one entry gives the refusals something to damage. The raw bytes are kept for
    // comparison, so even a rewrite with the same entries in another layout would show.
    new_alarm::write_back(pulse_file("alice"), {{1700000000, "kept"}});
    const std::string original = read_file(pulse_file("alice"));
    // Sources that never end, or are too large for a reminder: refused
    // without reading them whole (a FIFO without a writer is not waited on).
    const std::string fifo = (home() / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = (home() / "big.txt").string();
    // One byte over the limit is the smallest size that must be refused. The same size is sent
    // through standard input in the last row, so both sources are held to one limit.
    write_file(big, std::string(new_alarm::kMaxBodyBytes + 1, 'x'));
    const std::string too_large = "it holds more than 1 MiB, the most a reminder may hold";
    struct Case {
        std::vector<std::string> args;
        std::string stdin_text;
        std::string err_start;
    };
    // Expected texts are prefixes; those ending in a newline pin the whole first line.
    // 100000000000000 hours is 3.6e17 seconds, far below the 64-bit maximum of about 9.2e18, so
    // the overflow checks let it through and only the date check can refuse it. A bad spec is
    // refused even when standard input holds a usable body, and input made only of line ends
    // counts as no message.
    const Case cases[] = {
        {{"new-alarm", "alice", "soon", "x"},
         "",
         "NEW-ALARM-INVALID: unrecognized time spec 'soon'"},
        {{"new-alarm", "alice", "+1x"}, "body", "NEW-ALARM-INVALID: unrecognized time spec '+1x'"},
        {{"new-alarm", "alice", "+9223372036854775807m", "x"},
         "",
         "NEW-ALARM-INVALID: invalid minutes in"},
        // Within 64 bits, but no calendar has that date.
        {{"new-alarm", "alice", "+100000000000000h", "--", "x"},
         "",
         "NEW-ALARM-INVALID: time spec '+100000000000000h' gives a due time that is not a date"},
        {{"new-alarm", "alice", "+-100000000000000h", "--", "x"},
         "",
         "NEW-ALARM-INVALID: time spec '+-100000000000000h' gives a due time that is not a date"},
        {{"new-alarm", "alice", "+5m"}, "", "NEW-ALARM-INVALID: no message body."},
        {{"new-alarm", "alice", "+5m"}, "\r\n\n", "NEW-ALARM-INVALID: no message body."},
        {{"new-alarm", "alice", "+5m", "C:/Program Files/Git/zan-plan-phase", "19"},
         "",
         "NEW-ALARM-INVALID: the message looks like a path the shell rewrote"},
        {{"new-alarm", "../alice", "+5m", "x"},
         "",
         "NEW-ALARM-INVALID: invalid agent_id '../alice'"},
        {{"new-alarm", "alice", "+5m", "--message-file", "/nonexistent/x"},
         "",
         "NEW-ALARM-INVALID: cannot read message file /nonexistent/x:"},
        {{"new-alarm", "alice", "+5m", "--message-file", "/dev/zero"},
         "",
         "NEW-ALARM-INVALID: cannot read message file /dev/zero: not a regular file\n"},
        {{"new-alarm", "alice", "+5m", "--message-file", fifo},
         "",
         "NEW-ALARM-INVALID: cannot read message file " + fifo + ": not a regular file\n"},
        {{"new-alarm", "alice", "+5m", "--message-file", big},
         "",
         "NEW-ALARM-INVALID: cannot read message file " + big + ": " + too_large + "\n"},
        {{"new-alarm", "alice", "+5m"},
         std::string(new_alarm::kMaxBodyBytes + 1, 'y'),
         "NEW-ALARM-INVALID: stdin read failed: " + too_large + "\n"},
    };
    for (const auto& c : cases) {
        RunOptions opts;
        opts.stdin_text = c.stdin_text;
        auto r = run_rook(c.args, opts);
        // The third argument is the time spec in every row and serves as the failure label, so a
        // new row needs at least three arguments.
        EXPECT_EQ(r.exit_code, 1) << c.args[2];
        EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(pulse_file("alice")), original) << c.args[2];
    }
    // The id ../alice must be refused outright. This name is what would appear if the slash were
    // merely dropped from the id and the reminder stored anyway.
    EXPECT_FALSE(fs::exists(home() / "pulses" / "..alice.json"));
}

// A pulse file that cannot be read whole is never written over: it is kept
// beside its name, said so in one warning line, and the new reminder joins
// the entries that could be read.
TEST_F(NewAlarmCommand, AnUnreadablePulseFileIsKeptAside) {
    struct Case {
        const char* label;
        std::string text;
        std::vector<new_alarm::PulseEntry> kept;
        std::string why;
    };
    // The first row keeps its readable entry, so one bad entry does not cost the others. In the
    // second, the byte 0xff can never occur in UTF-8. The third needs the explicit length of 30:
    // built from the literal alone, the string would end at the NUL and leave "[]", a valid empty
    // array.
    const Case cases[] = {
        {"an entry it cannot read",
         R"([{"epoch":1700000000,"message":"a"},{"epoch":"soon","message":"b"}])",
         {{1700000000, "a"}},
         "alice.json holds 1 entry that cannot be read; kept it as alice.json.bad-"},
        {"a byte that is not UTF-8", "[{\"epoch\":1700000000,\"message\":\"\xff\"}]", {},
         "alice.json is not UTF-8 text; kept it as alice.json.bad-"},
        {"text after a NUL byte", std::string("[]\0[{\"epoch\":1,\"message\":\"m\"}]", 30), {},
         "alice.json is no JSON array; kept it as alice.json.bad-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Starting each row with an empty directory makes the count of set-aside files below refer
        // to this row alone.
        fs::remove_all(home() / "pulses");
        fs::create_directories(home() / "pulses");
        write_file(pulse_file("alice"), c.text);
        auto r = run_rook({"new-alarm", "alice", "+30m", "--", "new"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
        std::vector<fs::path> aside;
        for (const auto& e : fs::directory_iterator(home() / "pulses")) {
            // The name goes on after this prefix with a part the test cannot predict, so the file
            // is found by searching the directory.
            if (e.path().filename().string().starts_with("alice.json.bad-")) aside.push_back(e.path());
        }
        ASSERT_EQ(aside.size(), 1u);
        // The copy must match byte for byte, including the parts that could not be read, since it
        // is the only place where they survive.
        EXPECT_EQ(read_file(aside.front()), c.text);
        auto now = entries();
        ASSERT_EQ(now.size(), c.kept.size() + 1);
        for (std::size_t i = 0; i < c.kept.size(); ++i) EXPECT_EQ(now[i], c.kept[i]);
        EXPECT_EQ(now.back().message, "new");
    }
}

TEST_F(NewAlarmCommand, AFileThatCannotBeWrittenIsAnError) {
    new_alarm::write_back(pulse_file("alice"), {{1700000000, "kept"}});
    const std::string original = read_file(pulse_file("alice"));
    // A directory where the temporary file goes: the write fails for any user.
    fs::create_directory(home() / "pulses" / "alice.json.tmp");
    auto r = run_rook({"new-alarm", "alice", "+5m", "x"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("new-alarm: cannot write ")) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(pulse_file("alice")), original);
}

// The Self's listener fires due reminders and writes the file back while
// new-alarm adds entries: no added entry may be lost.
TEST_F(NewAlarmCommand, RacingAFiringListenerLosesNothing) {
    // The listener has to be running before the first reminder is added, so that its write-backs
    // overlap with the additions in the loop.
    BackgroundProcess alice = BackgroundProcess::rook({"poll", "alice", "listen", "--live"});
    constexpr int kRounds = 15;
    std::set<std::string> later;
    for (int i = 0; i < kRounds; ++i) {
        // The due time is a minute in the past, so the listener fires it and rewrites the file,
        // while the next command adds an entry 600 minutes ahead that must survive that rewrite.
        // The round number makes each message unique, so a lost one can be told from the rest.
        auto due = run_rook({"new-alarm", "alice", "+-1m", "--", "due-" + std::to_string(i)});
        ASSERT_EQ(due.exit_code, 0) << due.err;
        auto ahead = run_rook({"new-alarm", "alice", "+600m", "--", "later-" + std::to_string(i)});
        ASSERT_EQ(ahead.exit_code, 0) << ahead.err;
        later.insert("later-" + std::to_string(i));
    }
    std::set<std::string> fired;
    // Reads until 15 different messages have arrived. Because this is a set, a repeated message
    // does not count towards the total, and if the output ends early the assertion below stops the
    // test and shows the listener's error output.
    while (fired.size() < kRounds) {
        auto line = alice.read_line();
        ASSERT_TRUE(line) << alice.stderr_text();
        ASSERT_TRUE(line->starts_with("<EVENT type=\"alarm\" target-time=\"")) << *line;
        auto gt = line->rfind("\">");
        // Cuts the message out from between the end of the opening tag and the closing tag. For
        // due-3 the line is gt + 2 + 5 + 8 characters long, 8 being the length of </EVENT>, so the
        // computed length is 5.
        fired.insert(line->substr(gt + 2, line->size() - gt - 2 - std::string("</EVENT>").size()));
    }
    std::set<std::string> expected_fired;
    for (int i = 0; i < kRounds; ++i) expected_fired.insert("due-" + std::to_string(i));
    EXPECT_EQ(fired, expected_fired);
    std::set<std::string> left;
    // The file is read right after the last event, so this counts on a fired entry being gone from
    // the file by the time its event line appears. Equality checks both directions: no later entry
    // was lost, and no fired one was left or put back by a racing write.
    for (const auto& e : entries()) left.insert(e.message);
    EXPECT_EQ(left, later);
}

}  // namespace
}  // namespace rook::test
