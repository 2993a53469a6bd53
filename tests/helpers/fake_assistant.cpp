// A stand-in for the assistant host's command line in headless mode (`-p`),
// installed by tests on PATH under the names `claude` and `qcz` (a symlink
// or copy per name; the name it was started under is its `program`).
//
// Environment:
//   FAKE_ASSISTANT_CALLS     file; one compact JSON line per call is appended:
//                            {"program","args","cwd","env","stdin","kind","pid"}
//   FAKE_ASSISTANT_SCRIPT    file holding the answers (see below); none: every
//                            call answers "ok"
//   FAKE_ASSISTANT_SESSIONS  directory of the sessions it knows, one empty
//                            file per session id (tests may seed it); none:
//                            session ids are not checked
//   FAKE_ASSISTANT_AS_ROOT   present: behave as when run by root, refusing
//                            --dangerously-skip-permissions
//   FAKE_ASSISTANT_OUTAGE    file; while it exists every accepted request
//                            fails as the host reports a failed model
//                            request after its retries: "API Error: 500 ..."
//                            on standard output (with --output-format json
//                            the same text as an "is_error" result), empty
//                            standard error, exit 1; when the file is not
//                            empty, its text is printed instead of that
//                            line. No script answer is used up.
//
// Like the real host, a session keeps the input of a turn whose run failed
// (an outage, or a scripted answer with a non-zero exit) and sends it again
// with the next turn's input: what the session "sees" is that earlier input
// followed by this call's (only with FAKE_ASSISTANT_SESSIONS, kept in the
// session's file there; the record of a call holds that earlier input as
// "carried"). A test scripts "fail every run until <condition>,
// then answer" by creating the FAKE_ASSISTANT_OUTAGE file first and
// removing it once the condition holds.
//
// Like the real host it refuses, before consulting the script and without
// using an answer: --resume of an id it has no session for ("No conversation
// found with session ID: <id>", exit 1), --session-id of an id already used
// ("Error: Session ID <id> is already in use.", exit 1), a malformed id and an
// empty standard input. A --session-id start records its session before the
// answer, so it stays used even when the scripted answer is a failure.
//
// The script is a JSON array of answers, used one per call in order, the last
// one repeated; or an object whose members are such arrays, chosen by the
// first member present of "<program>:<kind>", "<program>", "<kind>", "*",
// each with its own position (kept in "<script>.pos.<member>"). <kind> is
// "init" (--session-id), "resume" (--resume) or "other". Before those, a
// member named "<kind>?<text>" is chosen when this call's own standard
// input holds <text> (the first such member in name order), so that runs
// of different messages can be answered differently; its answers are read
// only once the input is in (so "answer_first", "capture" and
// "linger_child" do not apply to them). An answer object:
//   "text"       printed followed by one line feed (the host's plain form)
//   "raw"        printed exactly
//   "json"       any JSON value, printed compact followed by a line feed
//   "jsonl"      array of JSON values, one compact line each
//   (none of these: nothing is printed)
//   "stderr"     printed on standard error as given
//   "exit"       exit code (default 0)
//   "delay_ms"   pause before answering
//   "wait_for"   a path: before answering, wait (up to 120 s) until it exists,
//                so a test can act while the run is in flight
//   "answer_first"  print the answer before reading standard input
//   "stdin_echo" append the standard input after the answer text
//   "capture"    a path whose content at the time of the call is added to
//                the record as "captured" (null when it cannot be read)
//   "linger_child"  true: before the call is recorded, start a child that
//                waits for good in this process's group (as a tool run by
//                the host would); its pid is added to the record as
//                "child_pid"
//   "hang"       never answer: start a child of its own (same process
//                group), write both pids to the file "pids_file" names,
//                and sleep until killed
//   "hold_while" a path; answer only once that file is gone
//   "write_file" [path, text]: before answering, write the text to that
//                path (relative to the working directory, parents created),
//                as the host's Write tool would
// In "text" and "raw", "{msg}" stands for the text of the first
// <EVENT type="msg" ...>...</EVENT> of what the session sees ("seen").
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char* env_or_null(const char* name) {
    const char* v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string read_all_stdin() {
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool is_uuid(const std::string& s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = (i == 8 || i == 13 || i == 18 || i == 23);
        if (dash) {
            if (s[i] != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
            return false;
        }
    }
    return true;
}

// Appends one line under an exclusive lock, so that concurrent calls never
// interleave their records.
void append_locked(const char* path, const std::string& line) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ::flock(fd, LOCK_EX);
    write_all(fd, line);
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

// The next answer for `member` of the script, advancing its position; the
// last answer repeats.
json next_answer(const fs::path& script_path, const json& steps, const std::string& member,
                 bool advance) {
    if (!steps.is_array() || steps.empty()) return json::object();
    const std::string pos_path = script_path.string() + ".pos." + member;
    int fd = ::open(pos_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    std::size_t pos = 0;
    if (fd >= 0) {
        ::flock(fd, LOCK_EX);
        char buf[32] = {};
        ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
        if (n > 0) pos = std::strtoul(buf, nullptr, 10);
        std::string next = std::to_string(pos + 1);
        if (advance && ::ftruncate(fd, 0) == 0) {
            if (::pwrite(fd, next.data(), next.size(), 0) < 0) std::perror("fake assistant");
        }
        ::flock(fd, LOCK_UN);
        ::close(fd);
    }
    if (pos >= steps.size()) pos = steps.size() - 1;
    return steps[pos];
}

json pick_answer(const std::string& program, const std::string& kind, bool advance,
                 const std::string* input = nullptr) {
    const char* script_env = env_or_null("FAKE_ASSISTANT_SCRIPT");
    if (script_env == nullptr) return json{{"text", "ok"}};
    const fs::path script_path(script_env);
    json script = json::parse(read_file(script_path), nullptr, false);
    if (script.is_discarded()) {
        std::fprintf(stderr, "fake assistant: unreadable script %s\n", script_env);
        std::exit(97);
    }
    if (script.is_array()) return next_answer(script_path, script, "*", advance);
    if (input != nullptr && script.is_object()) {
        const std::string prefix = kind + "?";
        for (const auto& [member, steps] : script.items()) {
            if (member.size() > prefix.size() && member.starts_with(prefix) &&
                input->find(member.substr(prefix.size())) != std::string::npos) {
                return next_answer(script_path, steps, member, advance);
            }
        }
    }
    for (const std::string& member : {program + ":" + kind, program, kind, std::string("*")}) {
        if (script.is_object() && script.contains(member)) {
            return next_answer(script_path, script[member], member, advance);
        }
    }
    return json::object();
}

// The body of the first msg EVENT of `seen`, "" when there is none. The
// example envelope of the Psyche's instructions (from="SENDER"), which a
// failed fresh start leaves in the session, is no message.
std::string first_msg_body(const std::string& seen) {
    const std::string open = "<EVENT type=\"msg\"";
    for (auto at = seen.find(open); at != std::string::npos; at = seen.find(open, at + 1)) {
        const auto body = seen.find('>', at);
        const auto end = seen.find("</EVENT>", at);
        if (body == std::string::npos || end == std::string::npos || end < body) return {};
        if (seen.compare(at + open.size(), 15, " from=\"SENDER\">") == 0) continue;
        return seen.substr(body + 1, end - body - 1);
    }
    return {};
}

std::string fill(std::string text, const std::string& seen) {
    const std::string placeholder = "{msg}";
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at)) {
        const std::string body = first_msg_body(seen);
        text.replace(at, placeholder.size(), body);
        at += body.size();
    }
    return text;
}

std::string answer_text(const json& a, const std::string& seen = {}) {
    std::string out;
    if (a.contains("text") && a["text"].is_string()) out = fill(a["text"].get<std::string>(), seen) + "\n";
    if (a.contains("raw") && a["raw"].is_string()) out += fill(a["raw"].get<std::string>(), seen);
    if (a.contains("json")) out += a["json"].dump() + "\n";
    if (a.contains("jsonl") && a["jsonl"].is_array()) {
        for (const auto& line : a["jsonl"]) out += line.dump() + "\n";
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string program = fs::path(argv[0]).filename().string();
    std::vector<std::string> args(argv + 1, argv + argc);

    std::string resume_id, session_id;
    bool print_mode = false, skip_permissions = false, no_persistence = false, json_output = false;
    bool has_resume = false, has_session_id = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-p" || a == "--print") print_mode = true;
        if (a == "--dangerously-skip-permissions") skip_permissions = true;
        if (a == "--no-session-persistence") no_persistence = true;
        if (a == "--output-format" && i + 1 < args.size()) json_output = args[i + 1] == "json";
        if (a == "--resume" && i + 1 < args.size()) {
            has_resume = true;
            resume_id = args[i + 1];
        }
        if (a == "--session-id" && i + 1 < args.size()) {
            has_session_id = true;
            session_id = args[i + 1];
        }
    }
    const std::string kind = has_session_id ? "init" : has_resume ? "resume" : "other";

    // Answer-first runs print before touching standard input: they stand for
    // a child that writes while its parent is still writing to it. Such an
    // answer is used up at once; any other only once the call is accepted.
    json answer = pick_answer(program, kind, false);
    const bool answer_first = answer.value("answer_first", false);
    std::string input;
    if (answer_first) {
        answer = pick_answer(program, kind, true);
        write_all(1, answer_text(answer));
    } else {
        input = read_all_stdin();
    }

    // The record of this call.
    json env = json::object();
    for (char** e = environ; *e != nullptr; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq == nullptr) continue;
        env[std::string(*e, static_cast<std::size_t>(eq - *e))] = std::string(eq + 1);
    }
    std::error_code ec;
    const std::string cwd = fs::current_path(ec).string();
    if (answer_first) input = read_all_stdin();
    json record = {{"program", program}, {"args", args},   {"cwd", cwd},
                   {"env", env},         {"stdin", input}, {"kind", kind},
                   {"pid", static_cast<long long>(::getpid())}};
    if (const char* outage = env_or_null("FAKE_ASSISTANT_OUTAGE"); outage != nullptr) {
        record["outage"] = fs::exists(outage, ec);
    }
    if (const char* sessions = env_or_null("FAKE_ASSISTANT_SESSIONS"); sessions != nullptr) {
        const std::string& id = has_resume ? resume_id : session_id;
        const fs::path file = fs::path(sessions) / id;
        if (!id.empty() && is_uuid(id) && fs::exists(file, ec)) record["carried"] = read_file(file);
    }
    if (answer.contains("capture") && answer["capture"].is_string()) {
        const fs::path captured(answer["capture"].get<std::string>());
        record["captured"] = fs::exists(captured, ec) ? json(read_file(captured)) : json(nullptr);
    }
    if (answer.value("linger_child", false)) {
        // Like a tool the host runs: a child in the host's process group.
        const pid_t child = ::fork();
        if (child == 0) {
            for (;;) ::pause();
        }
        record["child_pid"] = static_cast<long long>(child);
    }
    if (const char* calls = env_or_null("FAKE_ASSISTANT_CALLS")) {
        append_locked(calls, record.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
    }

    // The host's own refusals, before any answer.
    if (skip_permissions && std::getenv("FAKE_ASSISTANT_AS_ROOT") != nullptr) {
        std::fputs(
            "--dangerously-skip-permissions cannot be used with root/sudo privileges for "
            "security reasons\n",
            stderr);
        return 1;
    }
    const char* sessions_env = env_or_null("FAKE_ASSISTANT_SESSIONS");
    if (has_resume || has_session_id) {
        const std::string& id = has_resume ? resume_id : session_id;
        if (!is_uuid(id)) {
            std::fprintf(stderr, "Error: Invalid session ID. Must be a valid UUID.\n");
            return 1;
        }
    }
    if (sessions_env != nullptr && has_resume && !fs::exists(fs::path(sessions_env) / resume_id)) {
        std::fprintf(stderr, "No conversation found with session ID: %s\n", resume_id.c_str());
        return 1;
    }
    if (print_mode && input.empty()) {
        std::fputs(
            "Error: Input must be provided either through stdin or as a prompt argument when "
            "using --print\n",
            stderr);
        return 1;
    }
    if (sessions_env != nullptr && has_session_id) {
        fs::create_directories(sessions_env, ec);
        const fs::path file = fs::path(sessions_env) / session_id;
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            std::fprintf(stderr, "Error: Session ID %s is already in use.\n", session_id.c_str());
            return 1;
        }
        ::close(fd);
    }
    (void)no_persistence;

    // What the session sees: the input of earlier failed turns, then this one.
    const std::string session_id_used = has_resume ? resume_id : session_id;
    const fs::path failed_turns =
        (sessions_env != nullptr && !session_id_used.empty())
            ? fs::path(sessions_env) / session_id_used
            : fs::path();
    std::string seen = input;
    if (!failed_turns.empty() && fs::exists(failed_turns, ec)) seen = read_file(failed_turns) + input;

    if (const char* outage = env_or_null("FAKE_ASSISTANT_OUTAGE"); outage != nullptr && fs::exists(outage, ec)) {
        std::string error =
            "API Error: 500 {\"type\":\"error\",\"error\":{\"type\":\"api_error\",\"message\":"
            "\"Internal server error\"}}";
        if (const std::string text = read_file(outage); !text.empty()) error = text;
        if (json_output) {
            write_all(1, json{{"type", "result"}, {"subtype", "success"}, {"is_error", true},
                              {"result", error}}.dump() + "\n");
        } else {
            write_all(1, error.ends_with('\n') ? error : error + "\n");
        }
        if (!failed_turns.empty()) append_locked(failed_turns.c_str(), input);
        return 1;
    }

    if (!answer_first) answer = pick_answer(program, kind, true, &input);
    if (answer.value("hang", false)) {
        const pid_t helper = ::fork();
        if (helper == 0) {
            for (;;) ::pause();
        }
        if (answer.contains("pids_file") && answer["pids_file"].is_string()) {
            const std::string pids = std::to_string(::getpid()) + " " + std::to_string(helper) + "\n";
            append_locked(answer["pids_file"].get<std::string>().c_str(), pids);
        }
        for (;;) ::pause();
    }
    if (answer.contains("hold_while") && answer["hold_while"].is_string()) {
        const fs::path gate(answer["hold_while"].get<std::string>());
        while (fs::exists(gate, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A turn that got its answer takes the failed turns' input along; a
    // scripted failure (a non-zero exit) is a failed turn itself, kept for
    // the next one.
    const int exit_code = answer.value("exit", 0);
    if (!failed_turns.empty() && fs::exists(failed_turns, ec)) {
        if (exit_code == 0) {
            std::ofstream truncate(failed_turns, std::ios::binary | std::ios::trunc);
        } else {
            append_locked(failed_turns.c_str(), input);
        }
    }
    if (answer.contains("delay_ms") && answer["delay_ms"].is_number_integer()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(answer["delay_ms"].get<long long>()));
    }
    if (answer.contains("wait_for") && answer["wait_for"].is_string()) {
        const fs::path gate(answer["wait_for"].get<std::string>());
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!fs::exists(gate, ec) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // As the Psyche's Write tool would: a file relative to the run's
    // working directory, with its parents.
    if (answer.contains("write_file") && answer["write_file"].is_array() &&
        answer["write_file"].size() == 2 && answer["write_file"][0].is_string() &&
        answer["write_file"][1].is_string()) {
        const fs::path target = fs::current_path(ec) / answer["write_file"][0].get<std::string>();
        fs::create_directories(target.parent_path(), ec);
        std::ofstream(target, std::ios::binary | std::ios::trunc)
            << answer["write_file"][1].get<std::string>();
    }
    if (!answer_first) {
        std::string out = answer_text(answer, seen);
        if (answer.value("stdin_echo", false)) out += input;
        write_all(1, out);
    }
    if (answer.contains("stderr") && answer["stderr"].is_string()) {
        write_all(2, answer["stderr"].get<std::string>());
    }
    return exit_code;
}
