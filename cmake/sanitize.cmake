# ZYN_SANITIZE: "address" (AddressSanitizer with UndefinedBehaviorSanitizer), "thread" (ThreadSanitizer)
# or empty. Applies to every target, tests and benchmarks included; build each in its own folder.
set(ZYN_SANITIZE "" CACHE STRING "Sanitizer build: empty, address or thread")
set_property(CACHE ZYN_SANITIZE PROPERTY STRINGS "" address thread)

if(ZYN_SANITIZE STREQUAL "address")
  set(zyn_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(ZYN_SANITIZE STREQUAL "thread")
  set(zyn_sanitize_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT ZYN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZYN_SANITIZE must be empty, address or thread, not '${ZYN_SANITIZE}'")
endif()

if(zyn_sanitize_flags)
  add_compile_options(${zyn_sanitize_flags})
  add_link_options(${zyn_sanitize_flags})
  message(STATUS "Sanitizer build: ${ZYN_SANITIZE}")
endif()
