#include "runner/platform/thread_storage.hpp"

#include <utility>
#include <vector>

namespace runner::platform::native {
namespace {

// The C library runs this destructor when the thread ends, the main
// thread's at exit.
struct AtThreadEnd {
    std::vector<std::pair<void*, void (*)(void*)>> objects;
    ~AtThreadEnd() {
        while (!objects.empty()) {
            const auto [object, destroy] = objects.back();
            objects.pop_back();
            destroy(object);
        }
    }
};

thread_local AtThreadEnd t_at_end;

}  // namespace

void destroy_at_thread_end(void* object, void (*destroy)(void*)) { t_at_end.objects.emplace_back(object, destroy); }

}  // namespace runner::platform::native
