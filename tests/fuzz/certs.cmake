torvane_fuzz_target(management_request_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/management_request_fuzz.cpp DEPS torvane_certs)
torvane_fuzz_target(acme_replies_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/acme_replies_fuzz.cpp DEPS torvane_certs)
torvane_fuzz_target(pem_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/pem_fuzz.cpp DEPS torvane_certs)
