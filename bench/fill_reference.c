// SPDX-License-Identifier: Apache-2.0
/* The practical limit for the memory load: a fresh anonymous mapping,
 * advised for huge pages, written front to back once (memset), then
 * released. With "naive" as the second argument: malloc and a byte loop. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

int main(int argc, char** argv) {
    size_t mb = argc > 1 ? strtoull(argv[1], NULL, 10) : 4096;
    size_t bytes = mb << 20;
    if (argc > 2 && strcmp(argv[2], "naive") == 0) {
        volatile unsigned char* block = malloc(bytes);
        if (!block) return 1;
        for (size_t i = 0; i < bytes; ++i) block[i] = (unsigned char)i;
        free((void*)block);
        return 0;
    }
    unsigned char* block = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return 1;
    madvise(block, bytes, MADV_HUGEPAGE);
    memset(block, 0x5a, bytes);
    __asm__ volatile("" : : "r"(block) : "memory");
    munmap(block, bytes);
    return 0;
}
