# AddressSanitizer and UndefinedBehaviorSanitizer for every target that is
# defined after this file is included: the product, the simulated device and
# the tests. Any finding ends the process at once, so that a test which merely
# prints a report cannot pass.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    message(FATAL_ERROR "TRELVO_SANITIZE needs gcc or clang; the compiler is ${CMAKE_CXX_COMPILER_ID}.")
endif()

set(TRELVO_SANITIZER_FLAGS
    -fsanitize=address,undefined
    -fno-omit-frame-pointer
    -fno-sanitize-recover=all)
add_compile_options(${TRELVO_SANITIZER_FLAGS})
add_link_options(${TRELVO_SANITIZER_FLAGS})
