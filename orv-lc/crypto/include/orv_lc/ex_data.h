/* ORV-LC extra-data lists of key records (RSA, DSA, EC keys). */
#ifndef ORV_LC_EX_DATA_H
#define ORV_LC_EX_DATA_H

#include "orv_lc/base.h"

ORV_LC_EXTERN_C_BEGIN

typedef struct orv_lc_ex_data_class_st CRYPTO_EX_DATA_CLASS;
typedef struct orv_lc_crypto_ex_data_st CRYPTO_EX_DATA;

/* Runs the class's release callbacks on the object's extra data and frees the list. */
ORV_LC_EXPORT void ORV_LC_SYMBOL(CRYPTO_free_ex_data)(CRYPTO_EX_DATA_CLASS* ex_data_class,
                                                      void* object, CRYPTO_EX_DATA* list);

ORV_LC_EXTERN_C_END

#endif /* ORV_LC_EX_DATA_H */
