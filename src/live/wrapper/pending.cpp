#include "live/wrapper/pending.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/base/text.h"
#include "common/home/atomic_write.h"
#include "common/home/paths.h"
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

Backlog Backlog::load(std::string_view psyche_id, std::string* problem) {
    Backlog b;
    b.psyche_id_ = std::string(psyche_id);
    const fs::path path = pending_messages_path(psyche_id);
    const auto text = read_utf8_file(path);
    if (!text) return b;
    const json doc = json::parse(*text, nullptr, false);
    bool ok = doc.is_object();
    std::deque<PendingMessage> queue;
    std::vector<std::string> unanswered;
    if (ok) {
        if (auto q = doc.find("queue"); q != doc.end() && q->is_array()) {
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
                queue.push_back(std::move(m));
            }
        }
        if (auto u = doc.find("unanswered"); ok && u != doc.end() && u->is_array()) {
            for (const json& e : *u) {
                if (!e.is_string()) {
                    ok = false;
                    break;
                }
                unanswered.push_back(e.get<std::string>());
            }
        }
    }
    if (!ok) {
        std::error_code ec;
        fs::rename(path, fs::path(path.string() + ".bad"), ec);
        if (problem) *problem = "pending-messages.json did not parse; set aside as pending-messages.json.bad";
        return b;
    }
    b.queue_ = std::move(queue);
    b.unanswered_ = std::move(unanswered);
    return b;  // a loaded head is due at once
}

void Backlog::store() const {
    const fs::path path = pending_messages_path(psyche_id_);
    std::error_code ec;
    if (queue_.empty() && unanswered_.empty()) {
        fs::remove(path, ec);
        return;
    }
    json q = json::array();
    for (const auto& m : queue_) q.push_back({{"message", m.message}, {"tries", m.tries}});
    const json doc = {{"queue", q}, {"unanswered", unanswered_}};
    (void)atomic_write_string(path, doc.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

void Backlog::push(std::string message) {
    if (queue_.empty()) head_due_at_ = Clock::now();
    queue_.push_back(PendingMessage{std::move(message), 0});
    store();
}

void Backlog::pop_head() {
    if (queue_.empty()) return;
    queue_.pop_front();
    head_due_at_ = Clock::now();
    store();
}

std::uint32_t Backlog::head_failed() {
    if (queue_.empty()) return 0;
    const std::uint32_t tries = ++queue_.front().tries;
    head_due_at_ = Clock::now() + retry_backoff(tries);
    store();
    return tries;
}

void Backlog::give_up_head() {
    if (queue_.empty()) return;
    unanswered_.push_back(std::move(queue_.front().message));
    queue_.pop_front();
    head_due_at_ = Clock::now();
    store();
}

void Backlog::clear_unanswered() {
    if (unanswered_.empty()) return;
    unanswered_.clear();
    store();
}

bool Backlog::head_due() const { return !queue_.empty() && Clock::now() >= head_due_at_; }

std::optional<std::uint64_t> Backlog::wait_secs() const {
    if (queue_.empty()) return std::nullopt;
    const auto left = head_due_at_ - Clock::now();
    const auto secs = std::chrono::ceil<std::chrono::seconds>(left).count();
    return static_cast<std::uint64_t>(std::max<long long>(secs, 1));
}

}  // namespace rook::wrapper
