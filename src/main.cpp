#include <cstdio>
int main() { std::puts(KV_VERSION); return 0; }
