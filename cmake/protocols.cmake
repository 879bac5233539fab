# The AES-128 key that the sensor firmware enciphers protocol version 2 with.
# It reaches the code only through a generated header private to the library;
# it is never printed.
set(SORVANTA_COMM_AES_KEY "2B7E151628AED2A6ABF7158809CF4F3C" CACHE STRING
  "AES-128 key of the enciphered stream protocol (version 2): 32 hexadecimal digits")
mark_as_advanced(SORVANTA_COMM_AES_KEY)

string(LENGTH "${SORVANTA_COMM_AES_KEY}" _sorvanta_key_length)
if(NOT _sorvanta_key_length EQUAL 32 OR NOT SORVANTA_COMM_AES_KEY MATCHES "^[0-9A-Fa-f]+$")
  message(FATAL_ERROR "SORVANTA_COMM_AES_KEY must be exactly 32 hexadecimal digits "
    "(the 16 bytes of the AES-128 key, first byte first); the value given is not.")
endif()

set(SORVANTA_AES_KEY_BYTES "")
foreach(_sorvanta_offset RANGE 0 30 2)
  string(SUBSTRING "${SORVANTA_COMM_AES_KEY}" ${_sorvanta_offset} 2 _sorvanta_byte)
  string(APPEND SORVANTA_AES_KEY_BYTES "0x${_sorvanta_byte}, ")
endforeach()
file(CONFIGURE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/generated_private/protocols/aes_key.h" @ONLY
  CONTENT "// Generated from the build setting SORVANTA_COMM_AES_KEY; do not edit.
#pragma once

#include \"protocols/aes.h\"

namespace sorvanta_comm {

inline constexpr Aes<128>::Key kBuiltInAesKey{@SORVANTA_AES_KEY_BYTES@};

}  // namespace sorvanta_comm
")
unset(SORVANTA_AES_KEY_BYTES)
unset(_sorvanta_byte)
target_include_directories(sorvanta_comm PRIVATE "${CMAKE_CURRENT_BINARY_DIR}/generated_private")
