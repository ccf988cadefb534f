#include "runner/platform/posix/process_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

// Older C library headers lack the numbers; they are the same on every
// architecture that has the calls.
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace runner::platform::native {
namespace {

// Reads a decimal number at `*at`, moving past it; false when there is none.
bool number_at(const char*& at, unsigned long long& value) {
    if (*at < '0' || *at > '9') return false;
    value = 0;
    while (*at >= '0' && *at <= '9') value = value * 10 + static_cast<unsigned long long>(*at++ - '0');
    return true;
}

// Skips `count` fields separated by single spaces.
bool skip_fields(const char*& at, int count) {
    for (int i = 0; i < count; ++i) {
        while (*at != ' ' && *at != '\0') ++at;
        if (*at == '\0') return false;
        ++at;
    }
    return true;
}

void pid_path(pid_t pid, char (&path)[40]) {
    char digits[16];
    int n = 0;
    for (auto v = static_cast<unsigned long>(pid); n == 0 || v != 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    std::memcpy(path, "/proc/", 6);
    std::size_t at = 6;
    while (n > 0) path[at++] = digits[--n];
    std::memcpy(path + at, "/stat", 6);
}

struct Entry {
    pid_t pid;
    pid_t parent;
    unsigned long long start;
};

// Every process /proc lists, and the tree found among them. Static: the
// callers are serialized (see the header).
constexpr int kMaxProcesses = 32768;
Entry g_all[kMaxProcesses];
FoundProcess g_tree[kMaxTree];

}  // namespace

bool read_process_stat(pid_t pid, ProcessStat& out) noexcept {
    char path[40];
    pid_path(pid, path);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[1024];
    ssize_t n = 0;
    while ((n = ::read(fd, text, sizeof text - 1)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    // "pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt
    // majflt cmajflt utime stime cutime cstime priority nice threads
    // itrealvalue starttime ...": the name may hold anything, ")" too.
    const char* close = std::strrchr(text, ')');
    if (close == nullptr || close[1] != ' ' || close[2] == '\0' || close[3] != ' ') return false;
    const char* at = close + 4;
    unsigned long long parent = 0;
    if (!number_at(at, parent)) return false;
    if (*at != ' ') return false;
    ++at;
    // From the field after ppid (pgrp) to starttime: 17 fields on.
    if (!skip_fields(at, 17)) return false;
    unsigned long long start = 0;
    if (!number_at(at, start)) return false;
    out.parent = static_cast<pid_t>(parent);
    out.start = start;
    out.state = close[2];
    return true;
}

int open_pidfd(pid_t pid) noexcept { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_signal(int pidfd, int signal_number) noexcept {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0));
}

int find_tree(ChildFilter chosen, void* context, FoundProcess* found, int capacity) noexcept {
    const pid_t self = ::getpid();
    int all = 0;
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            if (all == kMaxProcesses) break;
            if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
            const char* at = entry->d_name;
            unsigned long long pid = 0;
            if (!number_at(at, pid) || *at != '\0') continue;
            ProcessStat stat;
            if (!read_process_stat(static_cast<pid_t>(pid), stat)) continue;
            g_all[all++] = Entry{static_cast<pid_t>(pid), stat.parent, stat.start};
        }
        ::closedir(proc);
    }
    // The chosen children first, then, pass after pass, every process whose
    // parent is in the tree: a parent always comes before its children.
    int tree = 0;
    for (int i = 0; i < all && tree < capacity; ++i) {
        if (g_all[i].parent != self || !chosen(g_all[i].pid, context)) continue;
        found[tree++] = FoundProcess{g_all[i].pid, g_all[i].parent, g_all[i].start, -1};
    }
    for (bool grew = true; grew && tree < capacity;) {
        grew = false;
        for (int i = 0; i < all && tree < capacity; ++i) {
            if (g_all[i].parent == self) continue;
            bool known = false;
            int parent = -1;
            for (int k = 0; k < tree && !known; ++k) {
                known = found[k].pid == g_all[i].pid;
                if (found[k].pid == g_all[i].parent) parent = k;
            }
            if (known || parent < 0) continue;
            found[tree++] = FoundProcess{g_all[i].pid, g_all[i].parent, g_all[i].start, parent};
            grew = true;
        }
    }
    return tree;
}

int kill_found(FoundProcess* found, int count, bool use_pidfds) noexcept {
    // First make sure of every process, parents before children, then kill:
    // a parent killed first would hand its children to the subreaper before
    // they were looked at, and they would no longer show the parent found.
    bool pidfds = use_pidfds;
    bool sure[kMaxTree] = {};
    const pid_t self = ::getpid();
    for (int k = 0; k < count && k < kMaxTree; ++k) {
        FoundProcess& m = found[k];
        m.pidfd = -1;
        m.signalled = false;
        if (m.parent_index < 0) {
            // A child of this process: its number is its own until it is reaped here.
            sure[k] = m.parent == self;
            continue;
        }
        if (m.parent_index >= k) continue;  // a parent always comes first
        const FoundProcess& parent = found[m.parent_index];
        if (!pidfds || !sure[m.parent_index] || parent.pid != m.parent) continue;
        const int fd = open_pidfd(m.pid);
        if (fd < 0) {
            if (errno == ENOSYS || errno == EPERM) pidfds = false;  // none here: the children alone, round by round
            continue;
        }
        ProcessStat now;
        // The descriptor names whatever holds the number now: that must be
        // the process the walk found, below a parent that is still the one
        // it found (a child of this process, or alive through its pidfd).
        const bool same = read_process_stat(m.pid, now) && now.parent == m.parent && now.start == m.start &&
                          (parent.parent_index < 0 || pidfd_signal(parent.pidfd, 0) == 0);
        if (same) {
            m.pidfd = fd;
            sure[k] = true;
        } else {
            ::close(fd);
        }
    }
    int signalled = 0;
    for (int k = 0; k < count && k < kMaxTree; ++k) {
        FoundProcess& m = found[k];
        if (sure[k]) {
            m.signalled = m.pidfd >= 0 ? pidfd_signal(m.pidfd, SIGKILL) == 0 : ::kill(m.pid, SIGKILL) == 0;
            signalled += m.signalled ? 1 : 0;
        }
    }
    for (int k = 0; k < count && k < kMaxTree; ++k) {
        if (found[k].pidfd >= 0) ::close(found[k].pidfd);
        found[k].pidfd = -1;
    }
    return signalled;
}

int kill_round(ChildFilter chosen, void* context, bool use_pidfds, pid_t* children, int capacity,
               int* child_count) noexcept {
    const int tree = find_tree(chosen, context, g_tree, kMaxTree);
    *child_count = 0;
    for (int k = 0; k < tree && *child_count < capacity; ++k) {
        if (g_tree[k].parent_index < 0) children[(*child_count)++] = g_tree[k].pid;
    }
    return kill_found(g_tree, tree, use_pidfds);
}

}  // namespace runner::platform::native
