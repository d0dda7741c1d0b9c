/* ORV-LC public base header: link prefix and symbol visibility.
 *
 * Every C entry point the library exports carries the link prefix orv_lc_0_38_0_, applied through
 * ORV_LC_SYMBOL, so that the library can live in one process beside another libcrypto without
 * clashing names. The library is built with hidden visibility; only declarations marked
 * ORV_LC_EXPORT are visible outside the shared library.
 *
 * This header is usable from C, C++ and preprocessed assembly (.S) files. */
#ifndef ORV_LC_BASE_H
#define ORV_LC_BASE_H

#define ORV_LC_PREFIX orv_lc_0_38_0_
#define ORV_LC_PREFIX_TEXT "orv_lc_0_38_0_"

#define ORV_LC_CONCAT_INNER(a, b) a##b
#define ORV_LC_CONCAT(a, b) ORV_LC_CONCAT_INNER(a, b)

/* ORV_LC_SYMBOL(HMAC_Init_ex) is orv_lc_0_38_0_HMAC_Init_ex. */
#define ORV_LC_SYMBOL(name) ORV_LC_CONCAT(ORV_LC_PREFIX, name)

#if defined(__GNUC__) || defined(__clang__)
#define ORV_LC_EXPORT __attribute__((visibility("default")))
#define ORV_LC_HIDDEN __attribute__((visibility("hidden")))
#else
#define ORV_LC_EXPORT
#define ORV_LC_HIDDEN
#endif

#ifndef __ASSEMBLER__
#include <stddef.h>
#include <stdint.h>

#if defined(__cplusplus)
#define ORV_LC_EXTERN_C_BEGIN extern "C" {
#define ORV_LC_EXTERN_C_END }
#else
#define ORV_LC_EXTERN_C_BEGIN
#define ORV_LC_EXTERN_C_END
#endif
#endif /* __ASSEMBLER__ */

#endif /* ORV_LC_BASE_H */
