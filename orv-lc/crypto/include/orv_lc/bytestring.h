/* ORV-LC byte builder (CBB) and byte reader (CBS_VIEW). DER only.
 *
 * ASN.1 tags are 32-bit values: bits 29..31 hold the class and constructed bits of the identifier
 * octet, bits 0..28 the tag number. */
#ifndef ORV_LC_BYTESTRING_H
#define ORV_LC_BYTESTRING_H

#include "orv_lc/base.h"

ORV_LC_EXTERN_C_BEGIN

#define ORV_LC_ASN1_CONSTRUCTED 0x20000000u
#define ORV_LC_ASN1_CONTEXT_SPECIFIC 0x80000000u
#define ORV_LC_ASN1_TAG_NUMBER_MASK 0x1fffffffu
#define ORV_LC_ASN1_BOOLEAN 0x1u
#define ORV_LC_ASN1_INTEGER 0x2u
#define ORV_LC_ASN1_BITSTRING 0x3u
#define ORV_LC_ASN1_OCTETSTRING 0x4u
#define ORV_LC_ASN1_NULL 0x5u
#define ORV_LC_ASN1_OBJECT 0x6u
#define ORV_LC_ASN1_SEQUENCE (0x10u | ORV_LC_ASN1_CONSTRUCTED)

/* A non-owning reader over bytes, consumed from the front. Copy freely; peek on a copy. */
typedef struct orv_lc_cbs_st {
  const uint8_t* cursor;
  size_t remaining;
} CBS_VIEW;

/* The buffer of a top-level builder. */
struct orv_lc_cbb_buffer_st {
  uint8_t* bytes;
  size_t len;
  size_t capacity;
  uint8_t flags; /* ORV_LC_CBB_GROWABLE | ORV_LC_CBB_FAILED */
};
#define ORV_LC_CBB_GROWABLE 0x1u
#define ORV_LC_CBB_FAILED 0x2u

/* The state of a child builder: one DER element whose length octets are written on flush. */
struct orv_lc_cbb_child_st {
  struct orv_lc_cbb_buffer_st* base; /* NULL once the child is complete */
  size_t offset;                     /* where the element's length octets start */
  uint8_t pending_len_len;
};

typedef struct orv_lc_cbb_st {
  struct orv_lc_cbb_st* child; /* the open child, if any */
  uint8_t is_child;
  union {
    struct orv_lc_cbb_buffer_st base;
    struct orv_lc_cbb_child_st child;
  } u;
} CBB;

/* Frees a growable top-level builder's buffer; nothing for a fixed one. */
ORV_LC_EXPORT void ORV_LC_SYMBOL(CBB_cleanup)(CBB* cbb);
/* Completes every open child, writing its length octets. 1, or 0 when the builder has failed. */
ORV_LC_EXPORT int ORV_LC_SYMBOL(CBB_flush)(CBB* cbb);
/* The contents so far (no open child allowed). */
ORV_LC_EXPORT const uint8_t* ORV_LC_SYMBOL(CBB_data)(const CBB* cbb);
ORV_LC_EXPORT size_t ORV_LC_SYMBOL(CBB_len)(const CBB* cbb);
/* Reads one DER element of any tag; the element includes its header. Outputs may be NULL. */
ORV_LC_EXPORT int ORV_LC_SYMBOL(cbs_get_any_asn1_element)(CBS_VIEW* cbs, CBS_VIEW* out_element,
                                                          uint32_t* out_tag,
                                                          size_t* out_header_len);

ORV_LC_EXTERN_C_END

#endif /* ORV_LC_BYTESTRING_H */
