#include "common/transport/hook_output.h"

#include <optional>

#include "common/base/escape.h"
#include "common/transport/frame.h"

namespace rook {

namespace {

constexpr std::string_view kOpenTag = "<rook_messages>\n";
constexpr std::string_view kCloseTag = "</rook_messages>\n\n";

// Which banner closes the block: driven by whether any message is "high"
// and whether any is "info" ("normal" sets neither).
struct BannerFlags {
    bool any_high = false;
    bool any_info = false;

    void add(std::string_view priority) {
        if (priority == "high") any_high = true;
        if (priority == "info") any_info = true;
    }

    std::string_view banner() const {
        if (any_high) return HIGH_PRIORITY_BANNER;
        if (any_info) return INFORMATIONAL_BANNER;
        return {};
    }
};

std::string message_line(const RookMessage& m, std::string_view priority) {
    std::string line = "<rook_message from=\"";
    line += xml_escape(m.from);
    line += "\" priority=\"";
    line += priority;
    line += "\">";
    line += xml_escape(m.body);
    line += "</rook_message>\n";
    return line;
}

// The length of the first `cap` bytes of `text`, moved back to the start of
// a UTF-8 character when byte `cap` is one of its continuation bytes.
std::size_t utf8_cut(std::string_view text, std::size_t cap) {
    if (text.size() <= cap) return text.size();
    std::size_t cut = cap;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

// The block of `messages`, whole (no cap).
std::string block_text(const std::vector<RookMessage>& messages) {
    std::string text(kOpenTag);
    BannerFlags flags;
    for (const auto& m : messages) {
        const auto priority = classify_priority(m.from, m.body);
        flags.add(priority);
        text += message_line(m, priority);
    }
    text += kCloseTag;
    text += flags.banner();
    return text;
}

// `text` cut to the cap; true when something was cut off.
bool cut_to_cap(std::string& text) {
    if (text.size() <= ROOK_MESSAGES_CAP) return false;
    text.resize(utf8_cut(text, ROOK_MESSAGES_CAP));
    return true;
}

}  // namespace

std::string cut_message_note(std::string_view perch_id) {
    // The Bash tool shows a long output only as a preview and the name of
    // a file, so the message goes into a file of its own that the Read
    // tool reads whole, in parts when it is long.
    std::string note = "\n[Message truncated. To see it whole, run with the Bash tool: "
                       "f=$(mktemp) && $ROOK poll ";
    note += perch_id;
    note +=
        " --once > \"$f\" && echo \"$f\" (one message per run); then read the file it "
        "names with the Read tool, in parts (offset and limit) when it is long, and delete "
        "it once you have read it.]";
    return note;
}

bool is_informational(std::string_view body) {
    return body.find("[WORKING_PERCH_NOTICE]") != std::string_view::npos;
}

std::string_view classify_priority(std::string_view from, std::string_view body) {
    if (is_informational(body)) return "info";
    if (from.ends_with("-psyche")) return "normal";
    return "high";
}

std::string format_rook_messages(const std::vector<RookMessage>& messages) {
    std::string text = block_text(messages);
    if (cut_to_cap(text)) text += TRUNCATION_NOTE;
    return text;
}

std::size_t whole_messages_within_cap(const std::vector<RookMessage>& messages) {
    // The block's size grows with every message (lines only add, and the
    // banner can only change to a longer one), so the fitting messages are a
    // prefix: stop at the first one that would overflow.
    std::size_t lines = 0;
    BannerFlags flags;
    std::size_t fitting = 0;
    for (const auto& m : messages) {
        const auto priority = classify_priority(m.from, m.body);
        BannerFlags next = flags;
        next.add(priority);
        const std::size_t next_lines = lines + message_line(m, priority).size();
        const std::size_t total =
            kOpenTag.size() + next_lines + kCloseTag.size() + next.banner().size();
        if (total > ROOK_MESSAGES_CAP) break;
        lines = next_lines;
        flags = next;
        ++fitting;
    }
    return fitting;
}

namespace {

// The block of one message too long for it: its body cut so that the whole
// block, closing tags and banner included, holds at most ROOK_MESSAGES_CAP
// bytes. The cut falls on a character's start and never inside an entity.
// Nothing when the sender is too long for even that.
std::optional<std::string> cut_message_block(const RookMessage& m) {
    const auto priority = classify_priority(m.from, m.body);
    BannerFlags flags;
    flags.add(priority);
    std::string head(kOpenTag);
    head += "<rook_message from=\"";
    head += xml_escape(m.from);
    head += "\" priority=\"";
    head += priority;
    head += "\">";
    std::string tail = "</rook_message>\n";
    tail += kCloseTag;
    tail += flags.banner();
    if (head.size() + tail.size() > ROOK_MESSAGES_CAP) return std::nullopt;
    const std::string body = xml_escape(m.body);
    std::size_t cut = utf8_cut(body, ROOK_MESSAGES_CAP - head.size() - tail.size());
    if (const auto amp = body.rfind('&', cut == 0 ? 0 : cut - 1);
        cut > 0 && amp != std::string::npos && body.find(';', amp) >= cut) {
        cut = amp;  // "&amp;", "&lt;" or "&gt;" would be split
    }
    return head + body.substr(0, cut) + tail;
}

}  // namespace

PendingBlock compose_pending_block(const std::vector<RookMessage>& messages,
                                   std::string_view perch_id) {
    const std::size_t fitting = whole_messages_within_cap(messages);
    if (fitting == messages.size()) return {block_text(messages), fitting};
    if (fitting == 0) {
        const auto& first = messages.front();
        if (auto cut = cut_message_block(first)) return {*cut + cut_message_note(perch_id), 0};
        // A sender too long for the closing tags and banner: the plain cut
        // of the whole text. When that cut falls after the element (only its
        // line feed, the closing tag and the banner overflow), the message is
        // shown whole and counts as delivered; otherwise it is shown cut.
        std::string text = block_text({first});
        cut_to_cap(text);
        const std::size_t element =
            message_line(first, classify_priority(first.from, first.body)).size() - 1;
        if (kOpenTag.size() + element <= ROOK_MESSAGES_CAP) return {std::move(text), 1};
        return {text + cut_message_note(perch_id), 0};
    }
    const std::vector<RookMessage> shown(messages.begin(),
                                         messages.begin() + static_cast<std::ptrdiff_t>(fitting));
    return {block_text(shown), fitting};
}

RookMessage split_rendered_message(std::string_view text) {
    if (!text.starts_with(REPLY_PREFIX)) return {"", std::string(text)};
    const auto rest = text.substr(REPLY_PREFIX.size());
    const auto newline = rest.find('\n');
    if (newline == std::string_view::npos) return {std::string(rest), ""};
    return {std::string(rest.substr(0, newline)), std::string(rest.substr(newline + 1))};
}

}  // namespace rook
