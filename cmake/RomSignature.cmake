# The image signature that every firmware image for the device carries at
# offset 0x37. It is a build setting so that a build for another product line
# needs no source change.
set(TRELVO_ROM_SIGNATURE "TRELVO-ROM-IMAGE" CACHE STRING
    "The 16 printable ASCII characters every ROM image carries at offset 0x37")

string(LENGTH "${TRELVO_ROM_SIGNATURE}" _trelvo_signature_length)
if(NOT _trelvo_signature_length EQUAL 16 OR NOT TRELVO_ROM_SIGNATURE MATCHES "^[ -~]+$")
    message(FATAL_ERROR
        "TRELVO_ROM_SIGNATURE must be exactly 16 printable ASCII characters; "
        "got '${TRELVO_ROM_SIGNATURE}' (${_trelvo_signature_length} characters).")
endif()

# Spell the signature as a C string literal: every character as an octal
# escape, so that quotes, backslashes and question marks need no care.
set(TRELVO_ROM_SIGNATURE_LITERAL "")
foreach(_i RANGE 15)
    string(SUBSTRING "${TRELVO_ROM_SIGNATURE}" ${_i} 1 _c)
    string(HEX "${_c}" _hex)
    math(EXPR _code "0x${_hex}")
    math(EXPR _o1 "${_code} / 64")
    math(EXPR _o2 "(${_code} / 8) % 8")
    math(EXPR _o3 "${_code} % 8")
    string(APPEND TRELVO_ROM_SIGNATURE_LITERAL "\\${_o1}${_o2}${_o3}")
endforeach()

set(TRELVO_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/rom_signature.h.in
               ${TRELVO_GENERATED_DIR}/rom_signature.h @ONLY)
