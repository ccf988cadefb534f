// A stand-in for the tool in the suite's own tests, one program for POSIX and
// Windows.
//
// Started with anything but "--script" first, it reports what it was given,
// one item a line, so that a test can see the arguments, the environment and
// the exact bytes of standard input:
//     args: [a] [b]
//     HOME=...            (or "HOME unset"; also USERPROFILE, ZUP_HOME,
//                          VELL_SESSION_ID, FAKE_VELL_INHERITED)
//     stdin:<bytes>
// then writes "to stderr" to standard error and exits with FAKE_VELL_EXIT (0
// when unset).
//
// Started as `fake_tool --script STEP...`, it does the steps in order:
//     out=TEXT, err=TEXT     write TEXT (escapes: \n, \\ and \xHH)
//     fill-out=N:C, fill-err=N:C
//                            write N times the character C
//     cat                    copy standard input to standard output
//     read-input             read standard input to its end and drop it
//     escapee=MS             like sleeper, in a session of its own, orphaned
//     close-input            close standard input
//     close-out, close-err   close standard output, standard error
//     signal-parent=N        (POSIX) send signal N to the parent process (the
//                            run's supervisor, where there is one)
//     sleep=MS               sleep MS milliseconds
//     holder=MS:TEXT         leave a process behind that holds standard output
//                            open, writes TEXT to it after MS milliseconds, then
//                            ends
//     sleeper=MS             leave a process behind that holds none of the
//                            standard streams and sleeps MS milliseconds;
//                            writes "sleeper PID\n" to standard output
//     crash                  end at once as a crash ends a process: killed by
//                            SIGKILL on POSIX, terminated with
//                            STATUS_ACCESS_VIOLATION on Windows
//     exit=N                 exit with status N
//     handle-paths=H,H,...   (Windows) for each handle value, print the path of
//                            the file it is open on in this process, or
//                            "none": whether the handle was inherited
// Without an exit step the status is 0.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <sys/wait.h>
#endif

namespace {

void write_to(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
#ifdef _WIN32
        const int n = ::_write(fd, bytes.data(), static_cast<unsigned>(bytes.size()));
#else
        const auto n = ::write(fd, bytes.data(), bytes.size());
#endif
        if (n <= 0) std::exit(120);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
        } else if (text[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else if (text[i + 1] == 'x' && i + 3 < text.size()) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16));
            i += 3;
        } else {
            out += text[i + 1];
            ++i;
        }
    }
    return out;
}

std::string read_all(int fd) {
    std::string data;
    char buffer[65536];
    for (;;) {
#ifdef _WIN32
        const int n = ::_read(fd, buffer, sizeof buffer);
#else
        const auto n = ::read(fd, buffer, sizeof buffer);
#endif
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

void close_input() {
#ifdef _WIN32
    ::_close(0);
#else
    ::close(0);
#endif
}

void close_output(int fd) {
#ifdef _WIN32
    ::_close(fd);
    ::SetStdHandle(fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE, nullptr);
#else
    ::close(fd);
#endif
}

[[noreturn]] void crash() {
#ifdef _WIN32
    ::TerminateProcess(::GetCurrentProcess(), 0xC0000005);
#else
    ::kill(::getpid(), SIGKILL);
#endif
    std::abort();
}

// A process that shares this one's standard output: it sleeps, writes, ends.
void leave_holder(const std::string& program, std::string_view spec) {
    const auto colon = spec.find(':');
    const std::string sleep = "sleep=" + std::string(spec.substr(0, colon));
    const std::string out = "out=" + std::string(spec.substr(colon + 1));
#ifdef _WIN32
    std::wstring command = L"\"";
    for (const char c : program) command += static_cast<wchar_t>(static_cast<unsigned char>(c));  // ASCII paths
    command += L"\" --script ";
    for (const char c : sleep + " " + out) command += static_cast<wchar_t>(static_cast<unsigned char>(c));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    ::SetHandleInformation(startup.hStdOutput, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
        std::exit(121);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
#else
    if (::fork() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(sleep.substr(6))));
        write_to(1, unescape(out.substr(4)));
        ::_exit(0);
    }
    (void)program;
#endif
}

// Where a sleeper goes: a child in this process's tree, or as far out of the
// tree as it can (on POSIX a new session, and so a new group, whose first
// process has exited, so that it is nobody's child here; on Windows a new
// process group, detached).
enum class Reach { in_tree, escaped };

// A process that holds none of this one's standard streams and sleeps MS
// milliseconds.
void leave_sleeper(const std::string& program, const std::string& ms, Reach reach) {
    const bool escaped = reach == Reach::escaped;
#ifdef _WIN32
    std::wstring command = L"\"";
    for (const char c : program) command += static_cast<wchar_t>(static_cast<unsigned char>(c));  // ASCII paths
    command += L"\" --script sleep=";
    for (const char c : ms) command += static_cast<wchar_t>(static_cast<unsigned char>(c));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const DWORD flags = escaped ? CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS : CREATE_NO_WINDOW;
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup,
                          &process))
        std::exit(escaped ? 123 : 122);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    write_to(1, "sleeper " + std::to_string(process.dwProcessId) + "\n");
#else
    (void)program;
    if (escaped) {
        if (const pid_t middle = ::fork(); middle != 0) {
            ::waitpid(middle, nullptr, 0);
            return;
        }
        ::setsid();
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(ms)));
        ::_exit(0);
    }
    write_to(1, "sleeper " + std::to_string(pid) + "\n");
    if (escaped) ::_exit(0);
#endif
}

void print_handle_paths(std::string_view list) {
    std::string out;
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string value(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
#ifdef _WIN32
        const auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(value)));
        wchar_t path[1024];
        const DWORD length = ::GetFinalPathNameByHandleW(handle, path, 1024, 0);
        if (length == 0 || length >= 1024) {
            out += "none\n";
        } else {
            for (DWORD i = 0; i < length; ++i) out += path[i] < 128 ? static_cast<char>(path[i]) : '?';
            out += '\n';
        }
#else
        out += "none\n";
#endif
    }
    write_to(1, out);
}

int run_script(const std::string& program, const std::vector<std::string>& steps) {
    int status = 0;
    for (const std::string& step : steps) {
        const auto equals = step.find('=');
        const std::string name = step.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : step.substr(equals + 1);
        if (name == "out" || name == "err") {
            write_to(name == "out" ? 1 : 2, unescape(value));
        } else if (name == "fill-out" || name == "fill-err") {
            const auto colon = value.find(':');
            write_to(name == "fill-out" ? 1 : 2, std::string(std::stoul(value.substr(0, colon)), value[colon + 1]));
        } else if (name == "cat") {
            write_to(1, read_all(0));
        } else if (name == "read-input") {
            (void)read_all(0);
        } else if (name == "close-input") {
            close_input();
        } else if (name == "close-out" || name == "close-err") {
            close_output(name == "close-out" ? 1 : 2);
        } else if (name == "signal-parent") {
#ifdef _WIN32
            return 124;
#else
            ::kill(::getppid(), std::stoi(value));
#endif
        } else if (name == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(value)));
        } else if (name == "holder") {
            leave_holder(program, value);
        } else if (name == "sleeper") {
            leave_sleeper(program, value, Reach::in_tree);
        } else if (name == "escapee") {
            leave_sleeper(program, value, Reach::escaped);
        } else if (name == "crash") {
            crash();
        } else if (name == "exit") {
            status = std::stoi(value);
            break;
        } else if (name == "handle-paths") {
            print_handle_paths(value);
        } else {
            std::fprintf(stderr, "fake_tool: unknown step %s\n", step.c_str());
            return 125;
        }
    }
    return status;
}

int report(const std::vector<std::string>& args) {
    std::string out = "args:";
    for (const std::string& a : args) out += " [" + a + "]";
    out += "\n";
    for (const char* name : {"HOME", "USERPROFILE", "ZUP_HOME", "VELL_SESSION_ID", "FAKE_VELL_INHERITED"}) {
        const char* value = std::getenv(name);
        out += value != nullptr ? std::string(name) + "=" + value + "\n" : std::string(name) + " unset\n";
    }
    out += "stdin:";
    write_to(1, out);
    write_to(1, read_all(0) + "\n");
    write_to(2, "to stderr\n");
    const char* code = std::getenv("FAKE_VELL_EXIT");
    return code != nullptr ? std::atoi(code) : 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    ::_setmode(0, _O_BINARY);
    ::_setmode(1, _O_BINARY);
    ::_setmode(2, _O_BINARY);
#endif
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args.front() == "--script") return run_script(argv[0], {args.begin() + 1, args.end()});
    return report(args);
}
