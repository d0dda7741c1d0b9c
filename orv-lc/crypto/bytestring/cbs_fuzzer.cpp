// Reads arbitrary bytes as DER. Every element the reader accepts must re-encode, through the
// builder, to exactly the bytes it was read from (DER has one encoding per value), and the typed
// readers must agree with the generic one.
#include <cstdlib>
#include <cstring>

#include "internal/bytestring.hpp"
#include "internal/mem.hpp"

namespace {

using namespace orv_lc;

void check(bool condition) {
  if (!condition) std::abort();
}

bool rebuild(CBB* out, CBS_VIEW in, int depth) {
  while (cbs_remaining(&in) > 0) {
    CBS_VIEW element;
    uint32_t tag;
    size_t header_len;
    if (!cbs_read_der_element(&in, &element, &tag, &header_len)) return false;
    CBS_VIEW contents = element;
    check(cbs_advance(&contents, header_len));

    // Typed readers on a copy must agree with the element's tag and contents.
    CBS_VIEW copy = element;
    check(cbs_next_tag_is(&copy, tag));
    uint64_t u = 0;
    if (cbs_read_asn1_u64(&copy, &u))
      check(tag == ORV_LC_ASN1_INTEGER && cbs_is_nonneg_integer(&contents));
    copy = element;
    int64_t i = 0;
    if (cbs_read_asn1_i64(&copy, &i))
      check(tag == ORV_LC_ASN1_INTEGER && cbs_remaining(&contents) <= 8);
    copy = element;
    int b = 0;
    if (cbs_read_asn1_bool(&copy, &b))
      check(tag == ORV_LC_ASN1_BOOLEAN && cbs_remaining(&contents) == 1);

    CBB child;
    if (!cbb_open_asn1_element(out, &child, tag)) return false;
    CBB probe;
    bool nested = false;
    if ((tag & ORV_LC_ASN1_CONSTRUCTED) && depth < 32) {
      // Constructed contents that parse as elements are rebuilt element by element.
      cbb_init_growable(&probe, 0);
      nested = rebuild(&probe, contents, depth + 1);
      cbb_cleanup(&probe);
    }
    if (nested) {
      if (!rebuild(&child, contents, depth + 1)) return false;
    } else if (!cbb_append_bytes(&child, cbs_cursor(&contents), cbs_remaining(&contents))) {
      return false;
    }
    if (!cbb_flush(out)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CBS_VIEW in;
  cbs_init_span(&in, data, size);
  // Find the longest prefix made of whole elements.
  CBS_VIEW scan = in;
  while (cbs_read_der_element(&scan, nullptr, nullptr, nullptr)) {}
  const size_t parsed = size - cbs_remaining(&scan);
  CBS_VIEW prefix;
  cbs_init_span(&prefix, data, parsed);

  CBB out;
  check(cbb_init_growable(&out, 0));
  check(rebuild(&out, prefix, 0));
  uint8_t* bytes = nullptr;
  size_t len = 0;
  check(cbb_take_output(&out, &bytes, &len));
  check(len == parsed && (len == 0 || std::memcmp(bytes, data, len) == 0));
  mem_free(bytes);
  return 0;
}
