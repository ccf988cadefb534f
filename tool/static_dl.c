/* The static build of vell links SQLite's loader of extensions, the one user
   of dlopen in the tool. vell never loads an extension, and a static program
   cannot load shared objects soundly, so the link sends SQLite's calls (ld
   --wrap) to these stand-ins, which refuse. That also keeps the C library's
   warning about dlopen in static programs out of the build. */
#include <stddef.h>

void* __wrap_dlopen(const char* file, int mode) {
    (void)file;
    (void)mode;
    return NULL;
}

void* __wrap_dlsym(void* handle, const char* name) {
    (void)handle;
    (void)name;
    return NULL;
}

int __wrap_dlclose(void* handle) {
    (void)handle;
    return 0;
}

char* __wrap_dlerror(void) {
    static char message[] = "this static build of vell loads no shared objects";
    return message;
}
