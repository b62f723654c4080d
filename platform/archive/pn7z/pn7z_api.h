/* The archive tool: a small shared library over libarchive that the installer writes to disk
 * and loads at run time. Plain C interface; every function returns 0 or an error code and
 * writes a message into `message` (NUL-terminated, cut to `message_size`). */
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

#define PN7Z_INTERFACE_VERSION 1

typedef int (*pn7z_version_fn)(void);
typedef int (*pn7z_extract_fn)(const char* archive_path, const char* destination, char* message, size_t message_size);
typedef int (*pn7z_create_fn)(const char* archive_path, const char* const* source_files, const char* const* entry_names,
                              size_t count, char* message, size_t message_size);

int pn7z_version(void);
/* Extracts every entry of a 7z archive below `destination`, replacing existing files. */
int pn7z_extract(const char* archive_path, const char* destination, char* message, size_t message_size);
/* Writes a 7z archive holding each source file under its entry name. */
int pn7z_create(const char* archive_path, const char* const* source_files, const char* const* entry_names,
                size_t count, char* message, size_t message_size);

#ifdef __cplusplus
}
#endif

#endif
