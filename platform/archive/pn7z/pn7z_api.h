/* The archive tool: a small shared library that the installer writes to disk and loads at run
 * time. It extracts 7z archives (LZMA2 folders decoded in parallel, ARM64 and Deflate64 folders
 * by its own decoders, everything else through libarchive; a method none of them decodes fails
 * as "unsupported compression method") and writes them (through libarchive). Plain C interface; every function returns
 * 0 or an error code and writes a message into `message` (NUL-terminated, cut to
 * `message_size`). */
#ifndef PN7Z_API_H
#define PN7Z_API_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PN7Z_OK 0
#define PN7Z_E_OPEN 1          /* archive cannot be opened or is not a 7z archive */
#define PN7Z_E_READ 2          /* archive data damaged or truncated */
#define PN7Z_E_UNSAFE_ENTRY 3  /* entry leaves the destination (absolute, "..", link) */
#define PN7Z_E_WRITE 4         /* a file cannot be written */
#define PN7Z_E_ARGUMENT 5

#define PN7Z_INTERFACE_VERSION 2

/* Limits of one extraction; zero fields take the defaults. */
typedef struct pn7z_extract_options {
  unsigned long long memory_budget; /* bytes for all decoders and buffers (default 64 MiB) */
  unsigned threads;                 /* most workers (default: one per processor) */
} pn7z_extract_options;

/* What one extraction did. */
typedef struct pn7z_extract_stats {
  int parallel;                          /* 1: the parallel path (own decoders), 0: libarchive */
  unsigned parts;                        /* LZMA2 parts decoded */
  unsigned workers;                      /* worker threads */
  unsigned long long peak_decoder_memory; /* bytes, decoders and buffers together */
} pn7z_extract_stats;

typedef int (*pn7z_version_fn)(void);
typedef int (*pn7z_extract_fn)(const char* archive_path, const char* destination, char* message, size_t message_size);
typedef int (*pn7z_extract_ex_fn)(const char* archive_path, const char* destination, const pn7z_extract_options* options,
                                  pn7z_extract_stats* stats, char* message, size_t message_size);
typedef int (*pn7z_create_fn)(const char* archive_path, const char* const* source_files, const char* const* entry_names,
                              size_t count, char* message, size_t message_size);

int pn7z_version(void);
/* Extracts every entry of a 7z archive below `destination`, replacing existing files. A
 * failed extraction removes what it wrote. */
int pn7z_extract(const char* archive_path, const char* destination, char* message, size_t message_size);
/* The same with limits (`options` may be NULL) and a report of what was done (`stats` may be
 * NULL). */
int pn7z_extract_ex(const char* archive_path, const char* destination, const pn7z_extract_options* options,
                    pn7z_extract_stats* stats, char* message, size_t message_size);
/* Writes a 7z archive holding each source file under its entry name. */
int pn7z_create(const char* archive_path, const char* const* source_files, const char* const* entry_names,
                size_t count, char* message, size_t message_size);

#ifdef __cplusplus
}
#endif

#endif
