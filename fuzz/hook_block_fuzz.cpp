// The <rook_messages> block of the message hooks. For any waiting messages
// (records separated by 0x1E, each sender 0x1F body):
// - the block stays within its cap (9,500 bytes, then the truncation note);
// - it is valid UTF-8 when the messages are;
// - every message it marks delivered is shown whole, and no message shown
//   whole is kept waiting (it would be shown again by every later hook);
// - the hook's answer around it is valid UTF-8 JSON that carries the block.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/transport/hook_output.h"
#include "fuzz_check.h"
#include "repeatable.h"
#include "hooks/hooks.h"

using rook::fuzz::utf8_ok;

namespace {

constexpr std::string_view kOpenTag = "<rook_messages>\n";

std::string escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string_view priority(std::string_view from, std::string_view body) {
    if (body.find("[WORKING_PERCH_NOTICE]") != std::string_view::npos) return "info";
    if (from.ends_with("-psyche")) return "normal";
    return "high";
}

std::string element(const rook::RookMessage& m) {
    return "<rook_message from=\"" + escape(m.from) + "\" priority=\"" +
           std::string(priority(m.from, m.body)) + "\">" + escape(m.body) + "</rook_message>\n";
}

void check_answer(std::string_view block) {
    const std::string answer = rook::hook_answer_json(rook::PRE_TOOL_USE_EVENT, block);
    FUZZ_CHECK(utf8_ok(answer));
    const auto doc = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
    FUZZ_CHECK(!doc.is_discarded());
    const auto& context = doc["hookSpecificOutput"]["additionalContext"];
    FUZZ_CHECK(context.is_string());
    if (utf8_ok(block)) FUZZ_CHECK(context.get<std::string>() == block);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
    rook::fuzz::repeatable_start(*argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto input = rook::fuzz::as_text(data, size);
    std::vector<rook::RookMessage> messages;
    bool all_valid = true;
    if (!input.empty()) {
        for (const auto record : rook::fuzz::split(input, rook::fuzz::kRecord)) {
            const auto fields = rook::fuzz::split(record, rook::fuzz::kField);
            rook::RookMessage m{
                std::string(rook::fuzz::field(fields, 0)),
                std::string(record.substr(std::min(record.size(), fields[0].size() + 1)))};
            all_valid = all_valid && utf8_ok(m.from) && utf8_ok(m.body);
            messages.push_back(std::move(m));
        }
    }
    const std::size_t limit = rook::ROOK_MESSAGES_CAP + rook::TRUNCATION_NOTE.size();
    const std::string note = rook::cut_message_note("fuzz");

    const std::string whole = rook::format_rook_messages(messages);
    FUZZ_CHECK(whole.size() <= limit);
    if (all_valid) FUZZ_CHECK(utf8_ok(whole));

    const auto block = rook::compose_pending_block(messages, "fuzz");
    const std::string& text = block.text;
    FUZZ_CHECK(text.size() <= rook::ROOK_MESSAGES_CAP + note.size());
    if (all_valid) FUZZ_CHECK(utf8_ok(text));
    FUZZ_CHECK(text.starts_with(kOpenTag));
    FUZZ_CHECK(block.delivered <= messages.size());
    // Where each message's element stands in the block, in order.
    std::size_t at = kOpenTag.size();
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const std::string el = element(messages[i]);
        // Whole means the element itself; a cut may fall just after it,
        // before its line feed.
        const std::size_t body_end = el.size() - 1;
        const bool shown_whole =
            text.size() >= at + body_end && text.compare(at, body_end, el, 0, body_end) == 0;
        if (i < block.delivered) {
            FUZZ_CHECK(shown_whole);  // marked delivered only when shown whole
        } else {
            FUZZ_CHECK(!shown_whole);  // shown whole yet kept waiting
        }
        at += el.size();
    }
    // The note comes exactly when the first message is shown cut.
    FUZZ_CHECK(text.ends_with(note) == (!messages.empty() && block.delivered == 0));
    check_answer(text);
    return 0;
}
