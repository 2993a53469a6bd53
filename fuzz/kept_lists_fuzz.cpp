// The Psyche's kept message lists: the wrapper's pending-messages.json and
// the inner poll's handed-over.json. The first byte picks what the rest is:
// a file's text for both readers, or messages to keep. Whatever a reader
// accepts, written back and read again, gives the same lists; and messages
// as the wrapper holds them (valid UTF-8, any bytes else, any try count)
// written and read back come out unchanged, every one, in order.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "repeatable.h"
#include "live/wrapper/pending.h"
#include "messaging/handed_over.h"

using rook::fuzz::utf8_ok;
using rook::wrapper::PendingMessage;

namespace {

bool same(const rook::wrapper::PendingLists& a, const rook::wrapper::PendingLists& b) {
    return a.queue == b.queue && a.unanswered == b.unanswered;
}

void check_text(std::string_view text) {
    if (const auto lists = rook::wrapper::parse_pending_messages(text)) {
        for (const auto& m : lists->queue) FUZZ_CHECK(utf8_ok(m.message));
        for (const auto& m : lists->unanswered) FUZZ_CHECK(utf8_ok(m));
        const std::string written = rook::wrapper::render_pending_messages(lists->queue, lists->unanswered);
        FUZZ_CHECK(utf8_ok(written));
        const auto again = rook::wrapper::parse_pending_messages(written);
        FUZZ_CHECK(again && same(*again, *lists));
    }
    if (text.find('\0') != std::string_view::npos) {
        FUZZ_CHECK(!rook::wrapper::parse_pending_messages(text));
        FUZZ_CHECK(!rook::parse_handed_over(text));
    }
    if (const auto messages = rook::parse_handed_over(text)) {
        for (const auto& m : *messages) FUZZ_CHECK(utf8_ok(m));
        const auto again = rook::parse_handed_over(rook::render_handed_over(*messages));
        FUZZ_CHECK(again && *again == *messages);
    }
}

// The messages of the input: one per record, those that are valid UTF-8;
// each record's first four bytes (when it has them) give its try count.
void check_messages(std::string_view input) {
    rook::wrapper::PendingLists lists;
    std::vector<std::string> handed;
    bool to_queue = true;
    for (std::string_view record : rook::fuzz::split(input, rook::fuzz::kRecord)) {
        std::uint32_t tries = 0;
        if (record.size() >= 4) {
            for (int i = 0; i < 4; ++i) tries = (tries << 8) | static_cast<unsigned char>(record[i]);
            record.remove_prefix(4);
        }
        if (!utf8_ok(record)) continue;
        if (to_queue) {
            lists.queue.push_back(PendingMessage{std::string(record), tries});
        } else {
            lists.unanswered.emplace_back(record);
        }
        handed.emplace_back(record);
        to_queue = !to_queue;
    }
    const std::string written = rook::wrapper::render_pending_messages(lists.queue, lists.unanswered);
    const auto back = rook::wrapper::parse_pending_messages(written);
    FUZZ_CHECK(back && same(*back, lists));
    const auto handed_back = rook::parse_handed_over(rook::render_handed_over(handed));
    FUZZ_CHECK(handed_back && *handed_back == handed);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
    rook::fuzz::repeatable_start(*argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const auto text = rook::fuzz::as_text(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        check_text(text);
    } else {
        check_messages(text);
    }
    return 0;
}
