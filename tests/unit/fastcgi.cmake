# torvane_core links the one unit that compiles Asio; the client itself
# needs nothing of the server.
torvane_unit_test(fastcgi_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fastcgi_test.cpp DEPS fastcgi torvane_core)
