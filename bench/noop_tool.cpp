// A do-nothing C++ program linked the way vell is (the C++ library and
// SQLite, statically or not as the tool is built): what starting any such
// program costs before it does any work. It reads the hook event on standard
// input to its end and exits 0.
#include <sqlite3.h>

#include <cstdio>
#include <iostream>

int main() {
    char buf[4096];
    while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
    }
    // Keeps SQLite linked in, as it is in the tool.
    return sqlite3_libversion_number() > 0 ? 0 : 1;
}
