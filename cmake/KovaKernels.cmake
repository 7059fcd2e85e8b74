# The per-pixel kernels (src/kernels) are compiled once per vector unit of the target
# architecture, each variant file with its unit's flags; the library picks one table at
# run time (src/kernels/Dispatch.cpp). This file alone decides which variants a build
# has, the same way for the main, sanitizer, fuzzing and cross builds: it defines
# KOVA_KERNELS_X86 or KOVA_KERNELS_ARM64, or nothing for a portable-only build.
# KOVA_KERNEL_OTHER_VARIANTS: the variants besides the one a CPU with every unit runs.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(KOVA_KERNEL_ARCH x86)
  set(KOVA_KERNEL_OTHER_VARIANTS avx2 portable)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(KOVA_KERNEL_ARCH arm64)
  set(KOVA_KERNEL_OTHER_VARIANTS portable)
else()
  set(KOVA_KERNEL_ARCH "")
  set(KOVA_KERNEL_OTHER_VARIANTS "")
endif()

# Flags of each x86 variant file; Dispatch.cpp checks exactly these features.
set(KOVA_KERNEL_FLAGS_Avx2 -mavx2)
set(KOVA_KERNEL_FLAGS_Avx512 -mavx512f -mavx512bw -mavx512cd -mavx512dq -mavx512vl -mavx2 -mfma -mbmi -mbmi2
  -mpopcnt)

# Removes from the list SOURCES_VAR the variant files (DIR/x86/*.cpp, DIR/arm64/*.cpp) of
# other architectures, gives the remaining ones their flags (in the calling directory)
# and TARGET the gating macro.
function(kova_kernel_variants target sources_var dir)
  set(sources ${${sources_var}})
  foreach(arch x86 arm64)
    if(NOT arch STREQUAL KOVA_KERNEL_ARCH)
      list(FILTER sources EXCLUDE REGEX "${dir}/${arch}/")
    endif()
  endforeach()
  foreach(src ${sources})
    if(src MATCHES "${dir}/x86/([A-Za-z0-9]+)\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "${KOVA_KERNEL_FLAGS_${CMAKE_MATCH_1}}")
    endif()
  endforeach()
  if(KOVA_KERNEL_ARCH STREQUAL "x86")
    target_compile_definitions(${target} PRIVATE KOVA_KERNELS_X86)
  elseif(KOVA_KERNEL_ARCH STREQUAL "arm64")
    target_compile_definitions(${target} PRIVATE KOVA_KERNELS_ARM64)
  endif()
  set(${sources_var} ${sources} PARENT_SCOPE)
endfunction()
