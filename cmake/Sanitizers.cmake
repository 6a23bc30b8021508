# Sanitizer builds for the checks that find what tests miss: SWARMSONG_SANITIZE is
# "address" (AddressSanitizer with UndefinedBehaviorSanitizer) or "thread", for every
# target of the project. Included by the root CMakeLists.txt before any target.
set(SWARMSONG_SANITIZE "" CACHE STRING "Sanitizer build: address or thread (empty for none)")
set_property(CACHE SWARMSONG_SANITIZE PROPERTY STRINGS "" address thread)

if(SWARMSONG_SANITIZE STREQUAL "address")
  set(sanitize_flags -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all)
elseif(SWARMSONG_SANITIZE STREQUAL "thread")
  set(sanitize_flags -fsanitize=thread)
elseif(SWARMSONG_SANITIZE)
  message(FATAL_ERROR "SWARMSONG_SANITIZE must be address, thread or empty")
endif()

if(sanitize_flags)
  add_compile_options(${sanitize_flags} -fno-omit-frame-pointer)
  add_link_options(${sanitize_flags})
endif()
if(SWARMSONG_SANITIZE STREQUAL "address")
  # Libraries stay loaded until exit, so leaks inside them can be traced to them.
  add_library(swarmsong_keep_libraries_loaded OBJECT
    ${PROJECT_SOURCE_DIR}/tests/sanitizers/keep_libraries_loaded.c)
  link_libraries(swarmsong_keep_libraries_loaded)
  add_link_options(-Wl,--export-dynamic-symbol=dlclose)
endif()
