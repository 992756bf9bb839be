# Writes the header that holds the digest of the one program the service may launch.
# Run as: cmake -DPROGRAM=<file> -DOUTPUT=<header> -P WriteExpectedSha256.cmake
# (with -DDIGEST=<64 hex> instead of PROGRAM to write a given digest).
if(DEFINED PROGRAM)
  file(SHA256 "${PROGRAM}" DIGEST)
endif()
if(NOT DIGEST MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "no SHA-256 digest to write into ${OUTPUT}")
endif()
string(LENGTH "${DIGEST}" digest_length)
if(NOT digest_length EQUAL 64)
  message(FATAL_ERROR "no SHA-256 digest to write into ${OUTPUT}")
endif()
set(content "// Generated at build time; do not edit.
#pragma once

#include <string_view>

namespace tamber::supervisor {

// The SHA-256 digest text of the one program the service may launch.
inline constexpr std::string_view EXPECTED_SHA256 = \"${DIGEST}\";

}  // namespace tamber::supervisor
")
# Left untouched when unchanged, so that nothing depending on it is rebuilt for nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
