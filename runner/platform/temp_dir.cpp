#include "runner/platform/temp_dir.hpp"

#include <atomic>
#include <random>

#include "runner/platform/live_resources.hpp"

namespace runner::platform {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
static_assert(sizeof(kAlphabet) - 1 == 62);

unsigned random_name_char() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    thread_local std::uniform_int_distribution<unsigned> pick(0, 61);
    return pick(engine);
}

std::atomic<detail::MadeHook> g_made_hook{nullptr};

}  // namespace

void detail::set_made_hook(MadeHook hook) { g_made_hook.store(hook); }

IoResult<std::filesystem::path> create_unique_dir(std::filesystem::path base, const NameCharSource& source) {
    if (base.is_relative()) {
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        if (ec) return IoError{ec, ec.message()};
        base = cwd / base;
    }
    for (unsigned attempt = 0; attempt < kTempDirAttempts; ++attempt) {
        std::string name = ".tmp";
        for (int i = 0; i < 6; ++i) name += kAlphabet[source() % 62];
        std::filesystem::path candidate = base / name;
        // Made and recorded under one hold of the lock: a sweep either sees
        // the new tree or begins after it is recorded.
        const live::Lock held = live::hold();
        const IoResult<bool> made = native::make_directory(candidate);
        if (!made) return made.error();
        if (made.value()) {
            if (const detail::MadeHook hook = g_made_hook.load(std::memory_order_relaxed)) hook(candidate);
            live::add_tree(held, candidate);
            return candidate;
        }
    }
    return IoError{std::make_error_code(std::errc::file_exists),
                   "too many temporary files exist at path " + base.string()};
}

IoResult<std::filesystem::path> create_temp_dir() {
    auto base = native::temp_directory();
    if (!base) return base.error();
    return create_unique_dir(base.value(), random_name_char);
}

void remove_tree_quietly(const std::filesystem::path& path) noexcept { live::remove_tree(path); }

}  // namespace runner::platform
