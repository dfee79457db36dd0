# Backends: a file whose name's first or last word (between "_") is a backend
# word of the other platform builds only on its own platform, e.g.
# host_sources_linux.cpp, crypto_openssl.cpp, easy_curl.cpp on Linux and
# wake_signal_windows.cpp, crypto_cng.cpp, win_http.cpp on Windows. This is
# the one place where a backend is chosen: no #ifdef in the layers. The
# library's folders (src/) and the test folders (tests/) both use it.
set(TARVO_LINUX_WORDS linux posix openssl curl)
set(TARVO_WINDOWS_WORDS windows win cng)
if(WIN32)
  set(TARVO_FOREIGN_WORDS ${TARVO_LINUX_WORDS})
else()
  set(TARVO_FOREIGN_WORDS ${TARVO_WINDOWS_WORDS})
endif()

# tarvo_platform_sources(<out> <files...>): the files that build on this platform.
function(tarvo_platform_sources out)
  set(kept)
  foreach(file ${ARGN})
    get_filename_component(stem ${file} NAME_WE)
    string(REPLACE "_" ";" words ${stem})
    list(GET words 0 first)
    list(GET words -1 last)
    list(FIND TARVO_FOREIGN_WORDS ${first} firstForeign)
    list(FIND TARVO_FOREIGN_WORDS ${last} lastForeign)
    if(firstForeign EQUAL -1 AND lastForeign EQUAL -1)
      list(APPEND kept ${file})
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

