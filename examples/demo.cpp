// Placeholder replaced when the graph model lands.
#include <cstdio>
int main() { std::puts("vorn demo"); return 0; }
