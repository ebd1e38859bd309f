// What a whole program leaves in the heap blocks it gives back, for tests of
// processes they start (test/lib/freed_block_watch.h is the in-process watch
// of operator delete). Loaded ahead of the C library (LD_PRELOAD), it wraps
// free(), realloc() and reallocarray(), and searches every block given back
// for the byte strings listed in hex, one a line (16 to 256 bytes each, at
// most 256 of them), in the file named by TARNVALE_FREED_WATCH_KEYS. Every
// block that still holds one appends the line "<line number from 0> <block
// size>\n" to the file named by TARNVALE_FREED_WATCH_REPORT, at once, so the
// report is whole whenever the process ends. Without both variables blocks
// pass through untouched.
//
// realloc always moves the block, so the block it replaces is given back
// through the search too (the C library's own realloc frees it unseen).
// Blocks the C library frees inside itself are not seen.
//
// Thread safety: the table is written once, before the program runs; the
// search only reads it; report lines are single appends.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

void __libc_free(void* block);
void* __libc_malloc(size_t size);

enum { MAX_KEYS = 256, MAX_KEY_BYTES = 256, MIN_KEY_BYTES = 16, WORD = 8 };
// Each key's words at offsets 0 to 7: wherever a key lies in an 8-aligned
// block, one aligned word of the block is one of them.
enum { TABLE_BITS = 13, TABLE_SIZE = 1 << TABLE_BITS };

static unsigned char g_keys[MAX_KEYS][MAX_KEY_BYTES];
static size_t g_key_sizes[MAX_KEYS];
static size_t g_key_count;

struct Slot {
    uint64_t word;
    uint16_t key;
    uint8_t offset;
    uint8_t used;
};
static struct Slot g_table[TABLE_SIZE];
static char g_report[4096];
static int g_watching;

static size_t SlotOf(uint64_t word) {
    return (size_t)((word * 0x9E3779B97F4A7C15ull) >> (64 - TABLE_BITS));
}

static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static void AddKey(const unsigned char* key, size_t size) {
    if (g_key_count == MAX_KEYS || size < MIN_KEY_BYTES || size > MAX_KEY_BYTES) return;
    const size_t index = g_key_count++;
    memcpy(g_keys[index], key, size);
    g_key_sizes[index] = size;
    for (size_t offset = 0; offset < WORD; ++offset) {
        uint64_t word;
        memcpy(&word, key + offset, sizeof(word));
        // A word of zeros would stop at every wiped word.
        if (word == 0) continue;
        size_t slot = SlotOf(word);
        while (g_table[slot].used) slot = (slot + 1) & (TABLE_SIZE - 1);
        g_table[slot] = (struct Slot){word, (uint16_t)index, (uint8_t)offset, 1};
    }
}

__attribute__((constructor)) static void StartWatch(void) {
    const char* keys = getenv("TARNVALE_FREED_WATCH_KEYS");
    const char* report = getenv("TARNVALE_FREED_WATCH_REPORT");
    if (keys == NULL || report == NULL || strlen(report) >= sizeof(g_report)) return;
    strcpy(g_report, report);
    const int fd = open(keys, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    static char text[MAX_KEYS * (2 * MAX_KEY_BYTES + 1)];
    size_t length = 0;
    ssize_t got;
    while (length < sizeof(text) && ((got = read(fd, text + length, sizeof(text) - length)) > 0 ||
                                     (got < 0 && errno == EINTR))) {
        if (got > 0) length += (size_t)got;
    }
    close(fd);
    unsigned char key[MAX_KEY_BYTES];
    size_t size = 0;
    int high = -1;
    for (size_t i = 0; i <= length; ++i) {
        const int digit = i < length ? HexValue(text[i]) : -1;
        if (digit >= 0) {
            if (high < 0) {
                high = digit;
            } else if (size < sizeof(key)) {
                key[size++] = (unsigned char)(high << 4 | digit);
                high = -1;
            }
            continue;
        }
        if (i == length || text[i] == '\n') {
            AddKey(key, size);
            size = 0;
            high = -1;
        }
    }
    g_watching = g_key_count > 0;
}

// Writes `value` in decimal at `out`; returns the end.
static char* AppendNumber(char* out, size_t value) {
    char digits[24];
    size_t count = 0;
    do {
        digits[count++] = (char)('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (count > 0) *out++ = digits[--count];
    return out;
}

static void Report(size_t key, size_t block_size) {
    char line[56];
    char* end = AppendNumber(line, key);
    *end++ = ' ';
    end = AppendNumber(end, block_size);
    *end++ = '\n';
    const size_t n = (size_t)(end - line);
    const int saved = errno;
    const int fd = open(g_report, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ssize_t written = write(fd, line, n);
        (void)written;
        close(fd);
    }
    errno = saved;
}

static void Inspect(const void* block) {
    if (!g_watching || block == NULL) return;
    const unsigned char* begin = (const unsigned char*)block;
    const size_t size = malloc_usable_size((void*)block);
    const unsigned char* end = begin + size;
    unsigned char seen[MAX_KEYS / 8] = {0};
    for (const unsigned char* p = begin; p + WORD <= end; p += WORD) {
        uint64_t word;
        memcpy(&word, p, sizeof(word));
        if (word == 0) continue;
        for (size_t slot = SlotOf(word); g_table[slot].used; slot = (slot + 1) & (TABLE_SIZE - 1)) {
            const struct Slot* s = &g_table[slot];
            if (s->word != word || (seen[s->key / 8] >> (s->key % 8)) & 1) continue;
            const unsigned char* start = p - s->offset;
            if (start < begin || start + g_key_sizes[s->key] > end ||
                memcmp(start, g_keys[s->key], g_key_sizes[s->key]) != 0) {
                continue;
            }
            seen[s->key / 8] |= (unsigned char)(1 << (s->key % 8));
            Report(s->key, size);
        }
    }
}

void free(void* block) {
    Inspect(block);
    __libc_free(block);
}

void* realloc(void* block, size_t size) {
    if (block == NULL) return __libc_malloc(size);
    if (size == 0) {
        free(block);
        return NULL;
    }
    void* moved = __libc_malloc(size);
    if (moved == NULL) return NULL;
    const size_t old_size = malloc_usable_size(block);
    memcpy(moved, block, old_size < size ? old_size : size);
    free(block);
    return moved;
}

void* reallocarray(void* block, size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return NULL;
    }
    return realloc(block, count * size);
}
