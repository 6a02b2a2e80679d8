# torvane_core links the one unit that compiles Asio.
torvane_fuzz_target(fastcgi_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/fastcgi_fuzz.cpp DEPS fastcgi torvane_core)
