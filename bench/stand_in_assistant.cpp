// The assistant as the psyche-wrapper benchmark sees it: reads its whole
// standard input, leaves it in $BENCH_RUNS/<pid> (written beside, then
// renamed, so a reader never sees half of it) and answers "ok".
//
// While the file $BENCH_OUTAGE exists the model API is down: the run fails
// as the host's does after its retries (a line "API Error: 500 …" on
// standard output, nothing on standard error, exit 1) and leaves an empty
// $BENCH_RUNS/<pid>.failed instead of its input.

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main() {
    std::string input;
    char buf[65536];
    for (ssize_t n; (n = ::read(0, buf, sizeof buf)) != 0;) {
        if (n < 0) return 1;
        input.append(buf, static_cast<std::size_t>(n));
    }
    const char* runs = std::getenv("BENCH_RUNS");
    if (runs == nullptr) return 1;
    const std::string final_path = std::string(runs) + "/" + std::to_string(::getpid());
    if (const char* outage = std::getenv("BENCH_OUTAGE"); outage && ::access(outage, F_OK) == 0) {
        const int fd = ::open((final_path + ".failed").c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
        (void)write_all(1, "API Error: 500 {\"type\":\"error\",\"error\":{\"type\":\"api_error\","
                           "\"message\":\"Internal server error\"}}\n");
        return 1;
    }
    const std::string temp_path = final_path + ".tmp";
    const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    const bool written = write_all(fd, input);
    if (::close(fd) != 0 || !written) return 1;
    if (::rename(temp_path.c_str(), final_path.c_str()) != 0) return 1;
    return write_all(1, "ok\n") ? 0 : 1;
}
