# Runs only inside tests/e2e/test_acme_flow.py, which starts the CA.
add_executable(acme_flow_test ${CMAKE_CURRENT_LIST_DIR}/acme_flow_test.cpp)
target_link_libraries(acme_flow_test PRIVATE torvane_server torvane_certs GTest::gtest GTest::gtest_main)
