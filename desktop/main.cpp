#include <cstdio>
int main() { std::puts("quorlin 0.6.43"); }
