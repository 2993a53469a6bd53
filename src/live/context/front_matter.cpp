/*
 * Splits a stored context into its leading provenance block and the text after it. head_block
 * finds the fences and applies the line cap for both users: parse_yaml_frontmatter_text goes on to
 * read the entries into a Stamp, while strip_frontmatter only drops the block. The two can
 * therefore disagree: a fenced block with a malformed entry gives no stamp but is still stripped.
 */
#include "live/context/front_matter.h"

#include <string>

#include "common/base/join.h"
#include "platform/file_text.h"

namespace rook {

namespace {

constexpr std::string_view kOpenFence = "---\n";
// The leading line feed ties the fence to the start of a line, so dashes at the end of a value do
// not close the block.
constexpr std::string_view kCloseFence = "\n---\n";

// Both views point into the text given to head_block, which must outlive them.
struct HeadBlock {
    std::string_view block;  // between the fences
    std::string_view body;   // after the closing fence
};

std::optional<HeadBlock> head_block(std::string_view text) {
    if (!text.starts_with(kOpenFence)) return std::nullopt;
    const std::string_view rest = text.substr(kOpenFence.size());
    const auto close = rest.find(kCloseFence);
    if (close == std::string_view::npos) return std::nullopt;
    HeadBlock h{rest.substr(0, close), rest.substr(close + kCloseFence.size())};
    // Counts from one because the last line's feed belongs to the closing fence: "a: 1\nb: 2"
    // holds one line feed and is two lines. Ten lines pass, eleven do not.
    std::size_t lines = 1;
    for (char c : h.block) lines += c == '\n' ? 1 : 0;
    if (lines > kFrontMatterMaxLines) return std::nullopt;
    return h;
}

bool valid_key(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key) {
        if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
    }
    return true;
}

// Undoes the quoting of yaml_quote: "\\" is one backslash, "\"" a quote.
std::string unquote(std::string_view value) {
    // The size check keeps a lone quote, which is both first and last character, from being taken
    // as a quoted value.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
    const std::string_view content = value.substr(1, value.size() - 2);
    // Pairs of backslashes are parked as NUL so that the second of a pair is not read as escaping
    // a quote after it. The content a\\"b becomes a\"b; without the parking it would end as a"b.
    std::string s = replace_all(content, "\\\\", std::string_view("\0", 1));
    s = replace_all(s, "\\\"", "\"");
    return replace_all(s, std::string_view("\0", 1), "\\");
}

}  // namespace

std::optional<Stamp> parse_yaml_frontmatter_text(std::string_view text) {
    const auto head = head_block(text);
    if (!head) return std::nullopt;
    std::optional<std::string> machine, project, branch, head_sha, head_subject;
    std::string_view block = head->block;
    for (;;) {
        const auto nl = block.find('\n');
        const std::string_view line = block.substr(0, nl);
        if (!line.empty()) {
            // Only the first separator splits the line, so "head_subject: fix: typo" keeps "fix:
            // typo" as its value. A line without one rejects the whole block.
            const auto sep = line.find(": ");
            if (sep == std::string_view::npos) return std::nullopt;
            const std::string_view key = line.substr(0, sep);
            if (!valid_key(key)) return std::nullopt;
            std::string value = unquote(line.substr(sep + 2));
            std::optional<std::string>* field = key == "machine"        ? &machine
                                                : key == "project"      ? &project
                                                : key == "branch"       ? &branch
                                                : key == "head_sha"     ? &head_sha
                                                : key == "head_subject" ? &head_subject
                                                                        : nullptr;
            // A well-formed key that is not known is skipped, so extra entries do no harm. When a
            // key is repeated, the last value wins.
            if (field != nullptr) *field = std::move(value);
        }
        if (nl == std::string_view::npos) break;
        block.remove_prefix(nl + 1);
    }
    // An absent branch, head_sha or head_subject stays unset in the stamp; these two are required.
    if (!machine || !project) return std::nullopt;
    return Stamp{std::move(*machine), std::move(*project), std::move(branch), std::move(head_sha),
                 std::move(head_subject)};
}

std::optional<Stamp> parse_yaml_frontmatter(const std::filesystem::path& path) {
    const auto text = read_utf8_file(path);
    if (!text) return std::nullopt;
    return parse_yaml_frontmatter_text(*text);
}

std::string_view strip_frontmatter(std::string_view text) {
    const auto head = head_block(text);
    return head ? head->body : text;
}

}  // namespace rook
