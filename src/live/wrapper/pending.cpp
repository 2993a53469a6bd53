#include "live/wrapper/pending.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/base/text.h"
#include "common/home/atomic_write.h"
#include "common/home/paths.h"
#include "messaging/poll.h"
#include "platform/file_text.h"

namespace rook::wrapper {

namespace fs = std::filesystem;
using nlohmann::json;

std::chrono::milliseconds retry_backoff(std::uint32_t failed_tries) {
    if (const char* v = std::getenv(std::string(RETRY_BACKOFF_TEST_ENV).c_str())) {
        if (auto ms = text::parse_count(v); ms && *ms <= 3'600'000) {
            return std::chrono::milliseconds(*ms);
        }
    }
    constexpr std::size_t n = std::size(kRetryBackoff);
    const std::size_t i = std::min<std::size_t>(failed_tries == 0 ? 0 : failed_tries - 1, n - 1);
    return kRetryBackoff[i];
}

fs::path pending_messages_path(std::string_view psyche_id) {
    return perch_dir(psyche_id) / "pending-messages.json";
}

bool is_pulse_message(std::string_view message) {
    for (std::string_view line : text::split_lines(message)) {
        if (text::trim(line).starts_with(PULSE_TRIGGER)) return true;
    }
    return false;
}

Backlog Backlog::load(std::string_view psyche_id, std::string* problem) {
    Backlog b;
    b.psyche_id_ = std::string(psyche_id);
    const fs::path path = pending_messages_path(psyche_id);
    const auto text = read_utf8_file(path);
    if (!text) return b;
    const json doc = json::parse(*text, nullptr, false);
    bool ok = doc.is_object();
    std::deque<PendingMessage> queue;
    if (ok) {
        // An older wrapper kept given-up messages apart; their senders were
        // told, and they are answered first.
        if (auto u = doc.find("unanswered"); u != doc.end() && u->is_array()) {
            for (const json& e : *u) {
                if (!e.is_string()) {
                    ok = false;
                    break;
                }
                PendingMessage m;
                m.message = e.get<std::string>();
                m.tries = kMaxRunTries;
                m.told = true;
                queue.push_back(std::move(m));
            }
        }
        if (auto q = doc.find("queue"); ok && q != doc.end() && q->is_array()) {
            for (const json& e : *q) {
                if (!e.is_object() || !e.contains("message") || !e["message"].is_string()) {
                    ok = false;
                    break;
                }
                PendingMessage m;
                m.message = e["message"].get<std::string>();
                if (e.contains("tries") && e["tries"].is_number_unsigned()) {
                    m.tries = e["tries"].get<std::uint32_t>();
                }
                if (e.contains("told") && e["told"].is_boolean()) m.told = e["told"].get<bool>();
                queue.push_back(std::move(m));
            }
        }
    }
    if (!ok) {
        std::error_code ec;
        fs::rename(path, fs::path(path.string() + ".bad"), ec);
        if (problem) *problem = "pending-messages.json did not parse; set aside as pending-messages.json.bad";
        return b;
    }
    // Messages before pulses, each group in its order.
    std::stable_partition(queue.begin(), queue.end(),
                          [](const PendingMessage& m) { return !is_pulse_message(m.message); });
    b.queue_ = std::move(queue);
    return b;  // a loaded head is due at once
}

void Backlog::store() const {
    const fs::path path = pending_messages_path(psyche_id_);
    std::error_code ec;
    if (queue_.empty()) {
        fs::remove(path, ec);
        return;
    }
    json q = json::array();
    for (const auto& m : queue_) {
        json e = {{"message", m.message}, {"tries", m.tries}};
        if (m.told) e["told"] = true;
        q.push_back(std::move(e));
    }
    const json doc = {{"queue", q}};
    (void)atomic_write_string(path, doc.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

const PendingMessage* Backlog::last_message() const {
    for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
        if (!is_pulse_message(it->message)) return &*it;
    }
    return nullptr;
}

void Backlog::push(std::string message) {
    PendingMessage m;
    m.message = std::move(message);
    m.due_at = Clock::now();
    if (is_pulse_message(m.message)) {
        queue_.push_back(std::move(m));
    } else {
        // In front of the first pulse: a pulse that failed waits behind
        // every message.
        auto at = std::find_if(queue_.begin(), queue_.end(),
                               [](const PendingMessage& e) { return is_pulse_message(e.message); });
        queue_.insert(at, std::move(m));
    }
    store();
}

std::uint32_t Backlog::count_try() {
    if (queue_.empty()) return 0;
    const std::uint32_t tries = ++queue_.front().tries;
    store();
    return tries;
}

void Backlog::head_failed(std::string failure) {
    if (queue_.empty()) return;
    PendingMessage& head = queue_.front();
    head.last_failure = std::move(failure);
    head.due_at = Clock::now() + retry_backoff(head.tries);
}

void Backlog::head_told() {
    if (queue_.empty()) return;
    queue_.front().told = true;
    store();
}

void Backlog::pop_head() {
    if (queue_.empty()) return;
    queue_.pop_front();
    store();
}

bool Backlog::head_due() const { return !queue_.empty() && Clock::now() >= queue_.front().due_at; }

std::optional<std::uint64_t> Backlog::wait_secs() const {
    if (queue_.empty()) return std::nullopt;
    const auto left = queue_.front().due_at - Clock::now();
    const auto secs = std::chrono::ceil<std::chrono::seconds>(left).count();
    return static_cast<std::uint64_t>(std::max<long long>(secs, 1));
}

}  // namespace rook::wrapper
