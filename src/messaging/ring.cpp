#include "messaging/ring.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "cli/commands.h"
#include "cli/handlers.h"
#include "common/base/warn.h"
#include "common/home/paths.h"
#include "common/process/process.h"
#include "common/spool/spool.h"
#include "common/transport/frame.h"
#include "common/transport/listener.h"
#include "common/transport/perch_lookup.h"
#include "common/transport/registry.h"
#include "messaging/event_chunks.h"
#include "messaging/send.h"
#include "platform/pid.h"

namespace rook {

namespace fs = std::filesystem;

namespace {

// The wait listens on the caller's perch. A listener that the caller runs
// already (its streaming `poll`) loses the registration while we wait; it
// gets its row back afterwards unless someone registered anew meanwhile.
class BorrowedRegistration {
  public:
    BorrowedRegistration(std::string_view id, const fs::path& rookery) : rookery_(rookery) {
        auto row = registry_row(id, rookery);
        if (row && row->pid != static_cast<int64_t>(::getpid())) {
            previous_ = std::move(row);
        }
    }
    BorrowedRegistration(const BorrowedRegistration&) = delete;
    BorrowedRegistration& operator=(const BorrowedRegistration&) = delete;
    // Call after the borrowing listener has shut down.
    void give_back() {
        if (previous_ && platform::usable_pid(static_cast<std::uint64_t>(previous_->pid)) &&
            is_process_alive(static_cast<uint32_t>(previous_->pid))) {
            (void)restore_agent_row(*previous_, rookery_);
        }
        previous_.reset();
    }

  private:
    fs::path rookery_;
    std::optional<RegistryRow> previous_;
};

bool print_reply(std::string_view from_perch, std::string_view sender, std::string_view body,
                 std::FILE* out, bool& printed) {
    // The reply is the command's answer: printed whole, never split.
    auto lines = event_lines_for(from_perch, sender, body, true);
    printed = !lines.empty();
    return write_lines(lines, out);
}

}  // namespace

int ring_and_wait(std::string_view target, std::string_view from, std::string_view body,
                  std::chrono::milliseconds wait, std::FILE* out) {
    fs::path rookery = rookery_dir();
    const std::string self(from);
    BorrowedRegistration borrowed(from, rookery);
    auto listener = Listener::bind(self, std::chrono::milliseconds(250));
    if (!listener) {
        std::fprintf(stderr, "ring: cannot listen for the reply: %s\n", listener.error().c_str());
        return 1;
    }
    auto finish = [&](int code) {
        // The wait only borrows the perch: its record stays as the caller's
        // own listener (or `setup`) left it, and only the wait's own
        // registration goes.
        listener.value().set_detached(true);
        listener.value().shutdown();
        (void)unregister_agent_at(self, listener.value().address(), rookery);
        borrowed.give_back();
        return code;
    };

    auto sent = send_message(target, from, body, rookery);
    if (sent.route == SendRoute::Failed) {
        std::fprintf(stderr, "ring: the message for '%.*s' was not delivered: %s\n",
                     static_cast<int>(target.size()), target.data(), sent.error.c_str());
        return finish(1);
    }
    // A mistyped or never set up target is named before the wait, not
    // after it: no reply can come from a perch nobody set up.
    if (sent.route == SendRoute::Spooled) {
        warn_if_perch_not_up(std::string(target), rookery);
    }

    auto deadline = platform::Clock::now() + wait;
    for (;;) {
        bool printed = false;
        bool write_ok = true;
        // A listener of our own perch may be printing; the reply is then
        // looked for again after the next wait.
        auto handed = handover_rows_from(
            self, rookery, target, 1,
            [&](const std::vector<SpoolRow>& rows) {
                for (const auto& row : rows) {
                    write_ok = print_reply(self, row.from_id, row.body, out, printed);
                }
                return write_ok;
            },
            LockWait::Skip);
        if (!write_ok) {
            return finish(1);
        }
        if (handed && handed.value() > 0 && printed) {
            return finish(0);
        }
        if (platform::Clock::now() >= deadline) {
            break;
        }
        auto frame = listener.value().blocking_until(deadline);
        if (!frame) {
            continue;
        }
        DeliveredMessage msg = split_frame_text(*frame);
        if (msg.from == target) {
            if (!print_reply(self, msg.from, msg.body, out, printed)) {
                (void)spool_message(self, msg.from, msg.body, rookery);
                return finish(1);
            }
            if (printed) {
                return finish(0);
            }
            continue;
        }
        // Not the reply: keep it for the caller's usual delivery.
        if (auto s = spool_message(self, msg.from, msg.body, rookery); !s) {
            warn("a message for '" + self +
                 "' that arrived while waiting for a reply could not be kept: " + s.error());
        }
    }
    std::fprintf(
        stderr,
        "ring: no reply from '%.*s' within %lld seconds; a later reply waits in the "
        "spool of '%s'\n",
        static_cast<int>(target.size()), target.data(),
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(wait).count()),
        self.c_str());
    return finish(1);
}

int handle_ring(const cli::Ring& args) {
    if (auto ok = check_cli_perch_id("TARGET", args.target); !ok) {
        std::fprintf(stderr, "ring: %s\n", ok.error().c_str());
        return 1;
    }
    std::optional<std::string> from = args.from;
    if (!from) {
        const char* session = std::getenv("ROOK_SESSION_ID");
        from = find_own_perch(session != nullptr && *session != '\0'
                                  ? std::optional<std::string_view>(session)
                                  : std::nullopt);
    }
    if (!from) {
        std::fprintf(stderr,
                     "ring: no reply address: give your own perch id as FROM (this session has "
                     "no perch of its own)\n");
        return 1;
    }
    if (auto ok = check_cli_perch_id("FROM", *from); !ok) {
        std::fprintf(stderr, "ring: %s\n", ok.error().c_str());
        return 1;
    }
    if (*from == args.target) {
        std::fprintf(stderr, "ring: TARGET and FROM are both '%s'; a perch cannot ring itself\n",
                     args.target.c_str());
        return 1;
    }
    auto body = read_message_body();
    if (!body) {
        std::fprintf(stderr, "ring: %s\n", body.error().c_str());
        return 1;
    }
    return ring_and_wait(args.target, *from, body.value(), RING_REPLY_WAIT, stdout);
}

}  // namespace rook
