/*
 * Runs registered destroy functions when a thread ends. Each thread has its own list, made at its
 * first registration and kept in one fiber-local slot that the whole process shares, so the lists
 * need no lock.
 */
#include "runner/platform/thread_storage.hpp"

#include <cstdlib>
#include <utility>
#include <vector>

#include "runner/platform/windows/win32.hpp"

namespace runner::platform::native {
namespace {

using Objects = std::vector<std::pair<void*, void (*)(void*)>>;

// Fiber-local storage calls this when the thread ends (for every thread,
// whoever started it), with the thread's list.
void WINAPI destroy_objects(void* data) {
    const std::unique_ptr<Objects> objects(static_cast<Objects*>(data));
    if (!objects) return;
    while (!objects->empty()) {
        // Last registered goes first: A, B, C are destroyed as C, B, A. The entry is off the list
        // before its function runs.
        const auto [object, destroy] = objects->back();
        objects->pop_back();
        destroy(object);
    }
}

DWORD objects_index() {
    static const DWORD index = [] {
        const DWORD made = ::FlsAlloc(&destroy_objects);
        // Without a slot no object could ever be destroyed, so the process stops here.
        if (made == FLS_OUT_OF_INDEXES) std::abort();
        return made;
    }();
    return index;
}

}  // namespace

void destroy_at_thread_end(void* object, void (*destroy)(void*)) {
    const DWORD index = objects_index();
    auto* objects = static_cast<Objects*>(::FlsGetValue(index));
    if (objects == nullptr) {
        objects = new Objects;
        ::FlsSetValue(index, objects);
    }
    objects->emplace_back(object, destroy);
}

}  // namespace runner::platform::native
