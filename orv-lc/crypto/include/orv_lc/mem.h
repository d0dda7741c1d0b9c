/* ORV-LC allocator. Every block carries its length in a hidden prefix and is wiped before release. */
#ifndef ORV_LC_MEM_H
#define ORV_LC_MEM_H

#include "orv_lc/base.h"

ORV_LC_EXTERN_C_BEGIN

/* Returns a block of at least `length` bytes (0 gives a valid empty block), or NULL with error (14, 65). */
ORV_LC_EXPORT void* ORV_LC_SYMBOL(OPENSSL_malloc)(size_t length);
/* Resizes by allocate, copy and wipe-and-free; NULL behaves as malloc. On failure the old block stays. */
ORV_LC_EXPORT void* ORV_LC_SYMBOL(OPENSSL_realloc)(void* block, size_t length);
/* Wipes the whole allocation and releases it; NULL does nothing. */
ORV_LC_EXPORT void ORV_LC_SYMBOL(OPENSSL_free)(void* block);

ORV_LC_EXTERN_C_END

#endif /* ORV_LC_MEM_H */
