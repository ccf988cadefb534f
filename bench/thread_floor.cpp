// The least a runner pays per case when, as this one does, it runs every
// case on a new thread of its own: N threads with the runner's stack size,
// each started, given an empty body and joined, one after another.
//
//     bench_thread_floor N

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

namespace {

void* empty_body(void* arg) { return arg; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: bench_thread_floor N\n", stderr);
        return 2;
    }
    const auto count = std::strtoull(argv[1], nullptr, 10);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 2u << 20);
    for (unsigned long long i = 0; i < count; ++i) {
        pthread_t thread;
        if (pthread_create(&thread, &attr, &empty_body, nullptr) != 0 || pthread_join(thread, nullptr) != 0) {
            std::fputs("bench_thread_floor: cannot start a thread\n", stderr);
            return 1;
        }
    }
    pthread_attr_destroy(&attr);
    return 0;
}
