list(APPEND ORV_LC_SOURCES ${CMAKE_CURRENT_LIST_DIR}/cpucap.cpp)
orv_lc_test(NAME orv_lc_cpucap_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cpucap_test.cpp
            CAPS "${ORV_LC_CAPS_NO_AESNI}" "${ORV_LC_CAPS_NO_AVX2}")
