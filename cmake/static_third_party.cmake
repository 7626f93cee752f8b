# Linking the manager's third-party stack from archives.
#
# The manager loads gRPC, protobuf, Abseil (some fifty libraries), RE2, c-ares, upb and yaml-cpp.
# As shared libraries their dynamic symbol tables, relocations and scattered code pages stay
# resident in every replica; linked from archives only the members the binary uses come in,
# resolved at link time (about 2.3 MiB less resident memory for the manager, measured in
# bench/README.md). OpenSSL and zlib stay shared: they are the libraries the base image's
# security updates patch in place and that image scanners find by package.
# The C++ runtime (libstdc++, libgcc) and fmt come in the same way: as shared libraries each kept
# about 0.1-1.7 MiB of code resident (fault-around maps 64 KiB of a library per page touched) and
# libm came along for libstdc++'s sake; linked in, only what the manager calls is kept, next to
# the code that calls it. Debian ships fmt's compiled part only as a shared library, so
# cmake/static/fmt_library.cc builds it from fmt's own headers.
#
# A target opts in with the property AA_STATIC_THIRD_PARTY; every other target (tests, the
# simulator) keeps the shared libraries. aa_third_party_dep() turns a dependency named in a
# library's DEPS into a choice made by whichever executable finally links it.
# Sanitized builds keep the shared libraries: the uninstrumented third-party code then stays in
# modules of its own, which the sanitizers' suppressions name (scripts/tsan.supp, lsan.supp).
if(AA_SANITIZE OR AA_TSAN OR AA_FUZZ)
  set(aa_static_default OFF)
else()
  set(aa_static_default ON)
endif()
option(AA_STATIC_THIRD_PARTY "Link the manager with gRPC, protobuf, Abseil, RE2, c-ares and yaml-cpp archives"
       ${aa_static_default})

# The dependencies our libraries name that come from that stack.
set(AA_STATIC_STACK_TARGETS
  gRPC::grpc++ protobuf::libprotobuf yaml-cpp fmt::fmt
  absl::status absl::statusor absl::strings absl::cord absl::synchronization absl::flat_hash_map absl::flat_hash_set)

if(AA_STATIC_THIRD_PARTY)
  find_package(PkgConfig REQUIRED)
  # The closure pkg-config gives for static linking, less what stays shared or is the C
  # library's own.
  pkg_check_modules(AA_STACK REQUIRED grpc++ protobuf yaml-cpp)
  set(aa_stack_names ${AA_STACK_STATIC_LIBRARIES})
  list(REMOVE_DUPLICATES aa_stack_names)
  list(REMOVE_ITEM aa_stack_names ssl crypto z dl pthread atomic m rt)
  set(aa_stack_archives "")
  foreach(name IN LISTS aa_stack_names)
    find_library(AA_STATIC_${name} NAMES lib${name}.a NO_CACHE)
    if(NOT AA_STATIC_${name})
      message(FATAL_ERROR "lib${name}.a not found; install its -dev package or configure with -DAA_STATIC_THIRD_PARTY=OFF")
    endif()
    list(APPEND aa_stack_archives ${AA_STATIC_${name}})
  endforeach()
  add_library(aa_static_fmt STATIC ${PROJECT_SOURCE_DIR}/cmake/static/fmt_library.cc)
  add_library(aa_static_stack INTERFACE)
  # One group: the archives refer to each other in both directions.
  target_link_libraries(aa_static_stack INTERFACE
    "-Wl,--start-group" ${aa_stack_archives} "-Wl,--end-group" aa_static_fmt
    OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads ${CMAKE_DL_LIBS} rt
    "-Wl,--push-state,--as-needed" atomic "-Wl,--pop-state")
endif()

# aa_third_party_dep(OUT DEP): DEP itself, or for the stack's targets a choice between the
# shared target and the archives, made by the linking executable's AA_STATIC_THIRD_PARTY.
function(aa_third_party_dep out dep)
  if(AA_STATIC_THIRD_PARTY AND dep IN_LIST AA_STATIC_STACK_TARGETS)
    set(${out} "$<IF:$<BOOL:$<TARGET_PROPERTY:AA_STATIC_THIRD_PARTY>>,aa_static_stack,${dep}>" PARENT_SCOPE)
  else()
    set(${out} "${dep}" PARENT_SCOPE)
  endif()
endfunction()

# aa_link_static_third_party(TARGET): TARGET links the stack from archives; unused sections are
# dropped.
function(aa_link_static_third_party target)
  if(AA_STATIC_THIRD_PARTY)
    set_target_properties(${target} PROPERTIES AA_STATIC_THIRD_PARTY ON)
    # Relative relocations packed (DT_RELR, glibc 2.36 and later, the image's Debian 12): the
    # loader reads a 4 KiB table instead of 540 KiB of RELA entries; 1.1 MiB less resident at
    # 1,000 clusters (bench/README.md).
    target_link_options(${target} PRIVATE -Wl,--gc-sections -static-libstdc++ -static-libgcc -Wl,--as-needed
                        -Wl,-z,pack-relative-relocs)
  endif()
endfunction()
