#pragma once

// Objects of a class type kept per thread. A `thread_local` object with a
// destructor is not safe with every runtime the runner is built with:
// mingw-w64's keeps thread_local storage through its POSIX threads library,
// which frees a thread's storage before it runs the destructors of the
// objects in it. Here the storage holds only a pointer; the object lives on
// the heap and the system's own end-of-thread hook destroys it.

#include <memory>

namespace runner::platform {

namespace native {
// Runs destroy(object) when the calling thread ends, the last registered
// first (posix/thread_storage.cpp, windows/thread_storage.cpp). The process's
// main thread may end without running them when the process exits.
void destroy_at_thread_end(void* object, void (*destroy)(void*));
}  // namespace native

// The calling thread's object of a `thread_local T*` slot, made on first use
// and destroyed when the thread ends. The slot must be trivially
// destructible storage of its own: `thread_local T* slot = nullptr;`.
template <class T>
T& per_thread(T*& slot) {
    if (slot == nullptr) {
        auto object = std::make_unique<T>();
        native::destroy_at_thread_end(object.get(), [](void* raw) { delete static_cast<T*>(raw); });
        slot = object.release();
    }
    return *slot;
}

}  // namespace runner::platform
