// zephlin-desktop entry point.
#include <cstdio>

int main() {
    std::fprintf(stderr, "zephlin-desktop %s\n", ZEPHLIN_VERSION);
    return 0;
}
