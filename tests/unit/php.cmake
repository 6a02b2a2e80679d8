# The gateway against a real php8.2-fpm master started by the test, and a
# fake FastCGI application for the answers a real pool never gives.
torvane_unit_test(php_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/php_test.cpp DEPS torvane_php Boost::json OpenSSL::Crypto)
