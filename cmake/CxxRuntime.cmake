# tarvex.node and tarvexd use the device's C++ runtime (libstdc++.so.6,
# libgcc_s.so.1). Every Node.js build loads both itself, in versions at least
# as new as the addon asks for, so the addon adds nothing a device lacks.
# Linking them in instead makes the addon 4 to 5 times larger and pulls in
# symbols of the build machine's glibc (up to 2.36), above the glibc 2.28 that
# Node.js itself needs. ON links them statically, for comparing the two.
option(TARVEX_STATIC_CXX_RUNTIME "Link libstdc++ and libgcc into tarvex.node and tarvexd" OFF)
if(TARVEX_STATIC_CXX_RUNTIME)
  foreach(target tarvex_addon tarvexd)
    if(TARGET ${target})
      # Hidden, so the process's own C++ runtime never binds to the copy.
      target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--exclude-libs,ALL)
    endif()
  endforeach()
endif()
