/*
 * Keeps the last seen plugin version in a small JSON sentinel under the home directory, and turns
 * changelog text plus a version step into a prompt block. Changelog text goes through
 * parse_changelog, which uses parse_h2 to recognise headings, and sections_between then picks the
 * entries inside a version range. build_block_reason takes versions, dates and a step count that
 * are already worked out, and reads no file itself. The sentinel's reader, writer and set-aside
 * step share one path, and is_plain_semver decides what counts as a version for both the sentinel
 * and the headings.
 */
#include "maintenance/version_changelog.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/home/kept_file.h"
#include "common/base/json_text.h"
#include "cli/definition.h"
#include "cli/handlers.h"
#include "common/base/join.h"
#include "common/home/atomic_write.h"
#include "common/home/paths.h"
#include "common/base/text.h"
#include "platform/file_text.h"

namespace rook {

namespace {

// The three bytes of the UTF-8 byte order mark. Changelog text may start with it, whereas a
// sentinel that does is rejected.
constexpr std::string_view kBom = "\xEF\xBB\xBF";
using text::kArrow;
constexpr std::string_view kSentinelName = "last-seen-version.json";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Removes at most one mark. The result still points into the caller's buffer, so it lives no
// longer than that buffer.
std::string_view drop_bom(std::string_view text) {
    if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    return text;
}

// "YYYY-MM-DD" by shape only: digits and two hyphens, no range checks.
bool is_date_shape(std::string_view d) {
    // With the length fixed at ten, slots 4 and 7 must be the hyphens and the other eight digits,
    // so "2025-99-99" passes and "2025-1-31" does not.
    if (d.size() != 10) return false;
    for (std::size_t i = 0; i < d.size(); ++i) {
        const bool hyphen_slot = i == 4 || i == 7;
        if (hyphen_slot ? d[i] != '-' : !is_ascii_digit(d[i])) return false;
    }
    return true;
}

// Reading, setting aside and writing all ask here for the path, so they cannot drift apart.
std::filesystem::path sentinel_path() { return tyx_home() / kSentinelName; }

// Lines shared by both instruction texts.
constexpr std::string_view kSkipOption =
    "  3. \"Skip\" \u2014 On selection: take no action. Acknowledge briefly (\"OK, skipping.\") "
    "and continue with the user's prior intent.";
constexpr std::string_view kFreeformRule =
    "If the user provides freeform input via AskUserQuestion's \"Other\" option, treat all "
    "continuation phrases (later / not now / ignore / stop asking / no) as \"Skip\".";
constexpr std::string_view kReturnControl =
    "After completing the user's choice, return control to whatever the user was working on "
    "before this prompt.";

// The range in the text leaves out the old version and takes in the new one, the same bounds as
// sections_between. Going from 1.2.0 to 1.4.0 gives "1.2.0 < version <= 1.4.0", so a reader
// already on 1.2.0 is not shown it again.
std::string resolved_instructions(std::string_view question, std::string_view dates,
                                  std::string_view old_v, std::string_view new_v) {
    const std::string range = std::string(old_v) + " < version <= " + std::string(new_v);
    // Each list element becomes one paragraph, with a blank line between them. Neighbouring
    // literals merge into one element, so adding or dropping a comma between them changes the
    // paragraphs.
    return join({
        "Render an AskUserQuestion to confirm whether the user wants to see the changelog for "
        "this TYX plugin update.",
        "Before invoking AskUserQuestion, write one short pre-question line that names the "
        "version transition (and dates if both <old_date> and <new_date> are non-empty), e.g. \"" +
            std::string(question) + "\"" + std::string(dates) + ".",
        "Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not "
        "paraphrase):",
        "  1. \"Yes, full changelog\" \u2014 On selection: read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md "
        "and print every H2 section where " +
            range +
            ", verbatim markdown. Preserve the original H2 lines, bullet structure, and the "
            "user-facing H3 subsections (Added / Changed / Fixed / Removed / Deprecated / "
            "Security / Reverted). OMIT any \"### BTS\" subsection entirely \u2014 those are "
            "behind-the-scenes notes the user does not want to see. If a version has only a "
            "\"### BTS\" subsection with no user-facing content, render the H2 header and date "
            "alone with a single line \"(no user-facing changes this release)\". Render in the "
            "order they appear in the file (newest first). Do not summarize, do not paraphrase "
            "the bullets you do show.",
        "  2. \"Yes, highlights only\" \u2014 On selection: read "
        "$CLAUDE_PLUGIN_ROOT/CHANGELOG.md and synthesize 2-5 highlight bullets across the H2 "
        "sections where " +
            range +
            ". Draw ONLY from the \"### Added\", \"### Changed\", \"### Fixed\", \"### "
            "Removed\", \"### Deprecated\", \"### Security\", and \"### Reverted\" subsections. "
            "Do NOT draw from \"### BTS\" subsections \u2014 those are behind-the-scenes notes "
            "and must never appear in highlights. Pick the most impactful user-facing items "
            "across the range. Append exactly this pointer at the end: \"See "
            "$CLAUDE_PLUGIN_ROOT/CHANGELOG.md for full detail.\"",
        std::string(kSkipOption),
        std::string(kFreeformRule),
        "When the question text mentions multiple versions (step_count > 1), the multi-version "
        "skip rendering applies: \"Yes, full changelog\" prints ALL interim H2 sections (not "
        "just the endpoints).",
        std::string(kReturnControl),
    }, "\n\n");
}

// Offers the same three option labels as the resolved text, but both "Yes" answers only report
// that the changelog is unavailable. It builds its own pre-question line, so it needs neither the
// question nor the dates.
std::string unresolved_instructions(std::string_view old_v, std::string_view new_v) {
    return join({
        "Render an AskUserQuestion to confirm whether the user wants to acknowledge the TYX "
        "plugin update.",
        "The detailed changelog is NOT available right now \u2014 "
        "$CLAUDE_PLUGIN_ROOT/CHANGELOG.md was not readable at hook time. Do NOT attempt to read "
        "the file; you have only the metadata in the block payload.",
        "Before invoking AskUserQuestion, write one short pre-question line such as: \"TYX "
        "plugin updated v" +
            std::string(old_v) + std::string(kArrow) + "v" + std::string(new_v) +
            ". Detailed changelog not available right now.\"",
        "Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not "
        "paraphrase):",
        "  1. \"Yes, full changelog\" \u2014 On selection: respond briefly that the changelog "
        "file is not available right now. Suggest the user check the repository's CHANGELOG.md "
        "directly (e.g., on GitHub). Do NOT attempt to fetch $CLAUDE_PLUGIN_ROOT/CHANGELOG.md.",
        "  2. \"Yes, highlights only\" \u2014 On selection: respond briefly that the changelog "
        "file is not available right now and you cannot summarize. Suggest the user check the "
        "repository's CHANGELOG.md directly. Do NOT attempt to fetch "
        "$CLAUDE_PLUGIN_ROOT/CHANGELOG.md.",
        std::string(kSkipOption),
        std::string(kFreeformRule),
        std::string(kReturnControl),
    }, "\n\n");
}

}  // namespace

std::string_view package_version() { return cli::kVersion; }

// Debug builds let the environment variable replace the built-in version, and the value is
// returned as given. An empty variable counts as unset, and with NDEBUG defined the lookup is not
// compiled in.
std::string current_version() {
#ifndef NDEBUG
    if (const char* v = std::getenv("TYX_OVERRIDE_PKG_VERSION"); v != nullptr && *v != '\0') {
        return v;
    }
#endif
    return std::string(package_version());
}

bool is_plain_semver(std::string_view text) {
    int pieces = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view piece =
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Catches empty text, a leading or doubled dot, and a trailing one: in "1.2." the last
        // start equals the size, where substr is still valid and gives an empty piece.
        if (piece.empty()) return false;
        for (char c : piece) {
            if (!is_ascii_digit(c)) return false;
        }
        ++pieces;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return pieces == 3;
}

// The shape check comes first because the loop relies on it: with three digit runs split by single
// dots, from_chars stops right at each dot. A part above 4294967295 gives nullopt.
std::optional<VersionTriple> parse_semver_tuple(std::string_view text) {
    if (!is_plain_semver(text)) return std::nullopt;
    std::uint32_t parts[3] = {};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        auto [next, ec] = std::from_chars(p, end, parts[i]);
        if (ec != std::errc()) return std::nullopt;  // out of range
        p = next + 1;                                // past the dot
    }
    return VersionTriple{parts[0], parts[1], parts[2]};
}

// Accepts a line such as "## [1.4.0] - 2025-01-31" and returns the version with its date. Trimming
// the end first keeps trailing blanks from upsetting the exact length check further down.
std::optional<std::pair<VersionTriple, std::string>> parse_h2(std::string_view line) {
    line = text::trim_end(drop_bom(line));
    constexpr std::string_view kOpen = "## [";
    if (!line.starts_with(kOpen)) return std::nullopt;
    line.remove_prefix(kOpen.size());
    const std::size_t close = line.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auto triple = parse_semver_tuple(line.substr(0, close));
    if (!triple) return std::nullopt;
    const std::string_view rest = line.substr(close + 1);
    // 13 is the three characters of " - " plus the ten of the date, so any text after the date
    // disqualifies the heading.
    if (rest.size() != 13 || !rest.starts_with(" - ")) return std::nullopt;
    const std::string_view date = rest.substr(3);
    if (!is_date_shape(date)) return std::nullopt;
    return std::make_pair(*triple, std::string(date));
}

// Splits the text into lines, finds the headings, then gives each heading the lines up to the next
// one. Text before the first heading is dropped. A line that parse_h2 refuses, such as "##
// [Unreleased]", is ordinary body text of the entry above it. Entries keep file order, and
// repeated versions are all kept.
std::vector<ChangelogEntry> parse_changelog(std::string_view text) {
    text = drop_bom(text);
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // Stops once start reaches the size, so a final newline adds no empty last line: "a\nb\n"
    // gives two lines.
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, lf - start);
        // With CRLF endings the carriage return would otherwise end up in the bodies.
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = lf + 1;
    }

    struct Heading {
        std::size_t index;
        VersionTriple version;
        std::string date;
    };
    std::vector<Heading> headings;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (auto h = parse_h2(lines[i])) headings.push_back({i, h->first, std::move(h->second)});
    }

    std::vector<ChangelogEntry> entries;
    entries.reserve(headings.size());
    for (std::size_t k = 0; k < headings.size(); ++k) {
        // One number with two meanings: the zero-based index of the first body line, and the
        // one-based line number of the heading. A heading at index 4 is the fifth line, and first
        // is 5.
        const std::size_t first = headings[k].index + 1;
        // The end is exclusive, and the last heading runs to the end of the text. Two headings in
        // a row make first equal last, which leaves an empty body.
        const std::size_t last = k + 1 < headings.size() ? headings[k + 1].index : lines.size();
        std::string body;
        for (std::size_t i = first; i < last; ++i) {
            // The newline goes between lines only, so a body has no added newline at its end,
            // while blank lines inside it survive.
            if (i > first) body += '\n';
            body += lines[i];
        }
        entries.push_back({headings[k].version, headings[k].date, std::move(body), first});
    }
    return entries;
}

// The result points into entries, so that vector must outlive it and stay unchanged. Order follows
// entries, and the result is empty when the new version is not above the old one.
std::vector<const ChangelogEntry*> sections_between(const std::vector<ChangelogEntry>& entries,
                                                    const VersionTriple& old_version,
                                                    const VersionTriple& new_version) {
    std::vector<const ChangelogEntry*> out;
    for (const auto& e : entries) {
        if (e.version > old_version && e.version <= new_version) out.push_back(&e);
    }
    return out;
}

// Every failure gives the same nullopt, whether the file is missing, unreadable, not a JSON object
// or without a plain version string. A caller that must tell a missing file from a bad one needs
// read_kept_file as well.
std::optional<std::string> read_sentinel() {
    const auto text = read_utf8_file(sentinel_path());
    if (!text || text->starts_with(kBom)) return std::nullopt;
    const auto value = parse_json_text(*text);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    const auto it = value.find("version");
    // The type test must precede get, which throws on a value that is not a string.
    if (it == value.end() || !it->is_string()) return std::nullopt;
    std::string version = it->get<std::string>();
    if (!is_plain_semver(version)) return std::nullopt;
    return version;
}

// Returns true when there was nothing to move or the move worked, and false when it failed. The
// line is filled in whenever a move was tried, also on failure, and is otherwise left untouched.
bool set_unusable_sentinel_aside(std::string& line) {
    const auto path = sentinel_path();
    const KeptFile file = read_kept_file(path);
    // A missing file must be tested for separately, because read_sentinel answers nullopt for it
    // too and it would then be treated as damaged.
    if (file.state == KeptFile::State::Missing || read_sentinel()) return true;
    const std::string why = file.state == KeptFile::State::Unusable
                                ? file.problem
                                : std::string("does not hold a plain version");
    const auto kept = set_kept_file_aside(path, file);
    line = describe_set_aside(path, why, kept);
    return kept.ok();
}

// The version goes into the JSON without escaping, so callers must pass plain semver: a quote or
// backslash would break the text, and read_sentinel would refuse any other form.
Status<std::error_code> write_sentinel(std::string_view version) {
    const std::string text = "{\"version\":\"" + std::string(version) + "\"}";
    return atomic_write_string(sentinel_path(), text);
}

// A missing date becomes an empty tag, so the block has the same tags in every case. The changelog
// path is given as the unexpanded variable, or as NOT_RESOLVED.
std::string build_block_reason(std::string_view old_version, std::string_view new_version,
                               const std::optional<std::string>& old_date,
                               const std::optional<std::string>& new_date,
                               std::uint64_t step_count, bool changelog_resolved) {
    const std::string od = old_date.value_or("");
    const std::string nd = new_date.value_or("");
    const std::string old_v(old_version);
    const std::string new_v(new_version);

    const std::string path_text =
        changelog_resolved ? "$CLAUDE_PLUGIN_ROOT/CHANGELOG.md" : "NOT_RESOLVED";
    std::string question = "TYX plugin updated v" + old_v + std::string(kArrow) + "v" + new_v;
    // Any count but 1 is spelled out: 3 adds " (3 versions)" before the full stop.
    if (step_count != 1) question += " (" + std::to_string(step_count) + " versions)";
    question += ". Print changelog?";
    // Dates are shown as a pair or not at all, although a single known date still appears in its
    // own tag below.
    const std::string dates = (!od.empty() && !nd.empty())
                                  ? " (released " + od + " \u2192 released " + nd + ")"
                                  : std::string();
    const std::string instructions = changelog_resolved
                                         ? resolved_instructions(question, dates, old_v, new_v)
                                         : unresolved_instructions(old_v, new_v);

    std::string out;
    out += "<tyx-version-changelog>\n";
    out += "  <old>" + old_v + "</old>\n";
    out += "  <new>" + new_v + "</new>\n";
    out += "  <old_date>" + od + "</old_date>\n";
    out += "  <new_date>" + nd + "</new_date>\n";
    out += "  <step_count>" + std::to_string(step_count) + "</step_count>\n";
    out += "  <changelog_path>" + path_text + "</changelog_path>\n";
    out += "  <instructions>\n";
    out += instructions + "\n";
    out += "  </instructions>\n";
    out += "</tyx-version-changelog>";
    return out;
}

// Stores the given version as the last seen one and returns the exit code. The check runs before
// the write, so a malformed argument leaves the existing sentinel as it was.
int run_version_remind(std::string_view old_version) {
    if (!is_plain_semver(old_version)) {
        std::fputs("error: <old version> must match X.Y.Z semver\n", stderr);
        return 1;
    }
    if (auto written = write_sentinel(old_version); !written) {
        std::fprintf(stderr, "error: write sentinel: %s\n", written.error().message().c_str());
        return 1;
    }
    return 0;
}

int handle_version_remind(const cli::VersionRemind& args) { return run_version_remind(args.old); }

}  // namespace rook
