# Warnings and sanitizer flags shared by every target of the project.
add_compile_options(-Wall -Wextra)

if(QIV_SANITIZE)
  if(QIV_SANITIZE STREQUAL "address")
    # The address pass also catches undefined behaviour, halting on the first report.
    set(_qiv_san_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  elseif(QIV_SANITIZE STREQUAL "undefined")
    set(_qiv_san_flags -fsanitize=undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  elseif(QIV_SANITIZE STREQUAL "thread")
    set(_qiv_san_flags -fsanitize=thread -fno-omit-frame-pointer)
  else()
    message(FATAL_ERROR "QIV_SANITIZE must be address, undefined or thread")
  endif()
  # -O1 keeps the sanitizer passes fast enough for the heavier tests; assertions stay on.
  # GCC's maybe-uninitialized analysis gives false reports on instrumented code
  # (std::function inside std::regex); the plain build keeps the warning.
  add_compile_options(${_qiv_san_flags} -O1 -Wno-maybe-uninitialized)
  add_link_options(${_qiv_san_flags})
endif()

# Shared libraries: hidden symbols, bound to their own definitions.
function(qiv_shared_library_flags target)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${target} PRIVATE -Wl,-Bsymbolic -Wl,--no-undefined)
endfunction()
