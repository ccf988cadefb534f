/* The floor of any process start here: a static C program that reads the
   hook event on standard input to its end and exits 0, doing nothing else. */
#include <unistd.h>

int main(void) {
    char buf[4096];
    while (read(0, buf, sizeof buf) > 0) {
    }
    return 0;
}
