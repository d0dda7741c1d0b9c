// Object identifiers: the built-in object table (NIDs 1 to 998) and lookups by OID, short name and
// long name.
#pragma once

#include <cstdint>

#include "orv_lc/bytestring.h"

namespace orv_lc {

struct OBJECT_RECORD {
  const char* short_name;  // may be NULL
  const char* long_name;   // may be NULL
  int nid;
  int length;           // OID content bytes
  const uint8_t* data;  // DER OBJECT IDENTIFIER contents, without tag and length
  int flags;
};

inline constexpr int kObjMaxNid = 998;

// The built-in record of a NID from 1 to 998 (an empty record for unassigned NIDs); NULL otherwise.
const OBJECT_RECORD* obj_record_for_nid(int nid);
// The NID of a record: its own NID when non-zero, else found by its OID; 0 when unknown or NULL.
int obj_object_to_nid(const OBJECT_RECORD* object);
// The NID of OID content bytes; 0 when unknown or longer than 2^31 - 1 bytes.
int obj_oid_bytes_to_nid(const CBS_VIEW* oid);
int obj_short_name_to_nid(const char* name);
int obj_long_name_to_nid(const char* name);
// Orders OIDs by length, then bytes.
int obj_compare_oid(const OBJECT_RECORD* a, const OBJECT_RECORD* b);

}  // namespace orv_lc
