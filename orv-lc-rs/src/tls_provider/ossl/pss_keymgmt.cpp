// KEYMGMT "RSASSA-PSS" that holds no key. libssl offers the rsa_pss_rsae_* schemes only when a
// key manager of that name exists in the context; their signatures are made and verified with
// rsaEncryption keys of the "RSA" manager, so this one is never asked for a key. It imports
// nothing: a certificate whose key is id-RSASSA-PSS cannot be read, as no algorithm record has
// such a key.
#include "internal.hpp"

namespace orv_lc_rs::tls_provider::ossl {

namespace {

struct NoPssKey {};

void* pss_new(void*) { return new NoPssKey; }
void pss_free(void* key) { delete static_cast<NoPssKey*>(key); }
int pss_has(const void*, int) { return 0; }
int pss_import(void*, int, const OSSL_PARAM[]) { return 0; }
const OSSL_PARAM kNoTypes[] = {OSSL_PARAM_END};
const OSSL_PARAM* pss_import_types(int) { return kNoTypes; }

const OSSL_DISPATCH kPssKeymgmt[] = {
    {OSSL_FUNC_KEYMGMT_NEW, reinterpret_cast<void (*)()>(pss_new)},
    {OSSL_FUNC_KEYMGMT_FREE, reinterpret_cast<void (*)()>(pss_free)},
    {OSSL_FUNC_KEYMGMT_HAS, reinterpret_cast<void (*)()>(pss_has)},
    {OSSL_FUNC_KEYMGMT_IMPORT, reinterpret_cast<void (*)()>(pss_import)},
    {OSSL_FUNC_KEYMGMT_IMPORT_TYPES, reinterpret_cast<void (*)()>(pss_import_types)},
    {0, nullptr},
};

const OSSL_ALGORITHM kPssKeymgmts[] = {
    {"RSA-PSS:RSASSA-PSS:1.2.840.113549.1.1.10", kProperties, kPssKeymgmt, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

const OSSL_ALGORITHM* pss_keymgmt_algorithms() { return kPssKeymgmts; }

}  // namespace orv_lc_rs::tls_provider::ossl
