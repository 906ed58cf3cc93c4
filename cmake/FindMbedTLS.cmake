# Debian's libmbedtls-dev ships no CMake or pkg-config files: find the three
# libraries and expose them as one imported target.
find_path(MBEDTLS_INCLUDE_DIR mbedtls/ssl.h REQUIRED)
find_library(MBEDTLS_LIB mbedtls REQUIRED)
find_library(MBEDX509_LIB mbedx509 REQUIRED)
find_library(MBEDCRYPTO_LIB mbedcrypto REQUIRED)
if(NOT TARGET velvo_mbedtls)
  add_library(velvo_mbedtls INTERFACE)
  target_include_directories(velvo_mbedtls SYSTEM INTERFACE ${MBEDTLS_INCLUDE_DIR})
  target_link_libraries(velvo_mbedtls INTERFACE ${MBEDTLS_LIB} ${MBEDX509_LIB} ${MBEDCRYPTO_LIB})
endif()
